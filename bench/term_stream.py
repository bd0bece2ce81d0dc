"""A large stream through one terminal of the real window, checked byte for byte: `base64` of a
random file on the lab's device (OpenSSH on 127.0.0.1), with a CRC-32 of everything the page
hands to the terminal emulator compared with the CRC-32 of what the device sent. It drives the
application built for automation under WebDriver (the harness of tests/e2e).

    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- \\
      python3 bench/term_stream.py --app build/src/shell/quorvel-desktop-automated [--mib 256]

Prints the size, the time from Enter to the last byte, the throughput, whether the checksums
agree, the largest memory of the application and its web processes meanwhile, and the load
average; and where the time goes in the page: from Enter to the last byte handed to the emulator
and to its parsing, and for 2 MB of text lines base64 decoding alone and parsing alone.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)
import harness  # noqa: E402
import window  # noqa: E402

# Finds the visible pane's emulator (the React state of the pane behind its element) and wraps
# its write: a running CRC-32 of every byte written, and its value when exactly `target` bytes
# have gone in since the last reset.
TAP = r"""
const box = [...document.querySelectorAll('.term')].find((e) => e.offsetParent !== null)
  .querySelector('.xterm-box');
let fiber = box[Object.keys(box).find((k) => k.startsWith('__reactFiber$'))];
let term = null;
for (; fiber && !term; fiber = fiber.return)
  for (let h = fiber.memoizedState; h && typeof h === 'object' && 'next' in h; h = h.next) {
    const v = h.memoizedState;
    if (v && typeof v === 'object' && 'current' in v && v.current &&
        typeof v.current.write === 'function' && v.current.buffer) { term = v.current; break; }
  }
if (!term) return false;
const table = new Int32Array(256);
for (let n = 0; n < 256; n++) {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xEDB88320 ^ (c >>> 1) : c >>> 1;
  table[n] = c;
}
const st = window.__tap = { count: 0, crc: -1, target: -1, at: null, after: [], first: [],
  reset(target) {
    this.count = 0; this.crc = -1; this.target = target; this.at = null; this.after = []; this.first = [];
    this.t0 = performance.now(); this.tAt = null; this.tParsed = null;
  } };
const enc = new TextEncoder();
const write = term.write.bind(term);
term.write = (data, done) => {
  const b = typeof data === 'string' ? enc.encode(data) : data;
  let crc = st.crc, count = st.count;
  const target = st.target;
  for (let i = 0; i < b.length; i++) {
    if (count < 32) st.first.push(b[i]);
    if (count >= target && target >= 0 && st.after.length < 32) st.after.push(b[i]);
    crc = table[(crc ^ b[i]) & 0xff] ^ (crc >>> 8);
    if (++count === target) st.at = (crc ^ -1) >>> 0;
  }
  const last = st.count < target && count >= target;
  st.crc = crc; st.count = count;
  write(data, done);
  if (last) {
    st.tAt = performance.now();
    // Writes are parsed in order: this one's callback comes once the last byte is parsed.
    write(new Uint8Array(0), () => { st.tParsed = performance.now(); });
  }
};
window.__term = term;
return true;
"""


# In the page, on 2 MB of 80-column text lines in 32 KiB pieces (as the core sends them): base64
# decoding alone, and the emulator's parsing alone (written straight to it, to its callback).
PARTS = r"""
const done = arguments[arguments.length - 1];
const line = Array.from({ length: 79 }, (_, i) => String.fromCharCode(33 + (i % 90))).join('') + '\r\n';
const text = new TextEncoder().encode(line.repeat(Math.floor(2e6 / line.length)));
const pieces = [];
for (let i = 0; i < text.length; i += 32768) pieces.push(text.subarray(i, i + 32768));
const encoded = pieces.map((p) => p.toBase64());
let t0 = performance.now();
for (const e of encoded) Uint8Array.fromBase64(e);
const decode = performance.now() - t0;
t0 = performance.now();
pieces.forEach((p, i) => window.__term.write(p, i === pieces.length - 1 ?
  () => done({ decode_ms: decode, parse_ms: performance.now() - t0, bytes: text.length }) : undefined));
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--mib", type=int, default=256)
    ap.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "quorvel-term-stream"))
    a = ap.parse_args()

    data = os.path.join(tempfile.gettempdir(), "quorvel-bench-%dm.bin" % a.mib)
    if not os.path.exists(data) or os.path.getsize(data) != a.mib << 20:
        with open(data, "wb") as f:
            for _ in range(a.mib):
                f.write(os.urandom(1 << 20))
    os.chmod(data, 0o644)
    # What the device's terminal sends: base64's lines, each newline as CR LF; after the echoed
    # Enter (CR LF).
    sent = subprocess.run(["base64", data], capture_output=True, check=True).stdout
    sent = b"\r\n" + sent.replace(b"\n", b"\r\n")
    want = zlib.crc32(sent)

    h = harness.Harness(a.app, a.out, timeout=30)
    try:
        h.sign_in()
        h.open_terminal()
        if not h.js(TAP):
            raise harness.Failure("no emulator found behind the visible pane")
        # Nothing but the output after the Enter: no bracketed-paste switch around the command.
        h.run("bind 'set enable-bracketed-paste off'; PS1='READY> '", "READY>")
        command = "base64 " + data
        h.type(command)
        h.wait_terminal(command)
        time.sleep(0.5)
        h.js("window.__tap.reset(arguments[0])", len(sent))
        app_pid = h.app.pid
        t0 = time.monotonic()
        h.type("\n")
        peak = 0.0
        while h.js("return window.__tap.at") is None:
            peak = max(peak, window.memory_kib(app_pid) / 1024)
            if time.monotonic() - t0 > 1800:
                raise harness.Failure("the stream did not end in 30 minutes")
            time.sleep(0.5)
        t = time.monotonic() - t0
        got = h.js("return window.__tap.at")
        after = bytes(h.js("return window.__tap.after"))
        first = bytes(h.js("return window.__tap.first"))
        times = h.js("const s = window.__tap; return [s.tAt - s.t0, s.tParsed && s.tParsed - s.t0];")
        h.wait_terminal("READY>")
        h.screenshot("stream-end")
        parts = h.driver.execute_async_script(PARTS)
        print({"mib": a.mib, "bytes_to_terminal": len(sent), "seconds": round(t, 2),
               "mib_per_s": round(len(sent) / t / (1 << 20), 1),
               "checksum_equal": got == want, "crc_page": "%08x" % got, "crc_device": "%08x" % want,
               "first_bytes": first[:16], "next_bytes": after[:12], "peak_mib": round(peak),
               "page_last_byte_ms": round(times[0]), "page_parsed_ms": round(times[1] or -1),
               "page_2mb_decode_ms": round(parts["decode_ms"], 1), "page_2mb_parse_ms": round(parts["parse_ms"]),
               "load": round(os.getloadavg()[0], 2)}, flush=True)
    finally:
        h.close()


if __name__ == "__main__":
    main()
