"""Terminals under heavy output, measured in the real window: the desktop application (WebKitGTK)
signed in to the demo portal, a shell on its demo machine, keys typed through xdotool (timed keys
through XTEST) and the result read back from the screen.

    xvfb-run -a -s "-screen 0 1400x900x24" dbus-run-session -- sh -c \\
      'echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null;
       exec python3 bench/term_window.py build/src/shell/quorvel-desktop [OTHER-BUILD ...]'

With several builds the runs alternate A B B A ... (--runs N pairs). For each run:
  - draw: `cat` of 2 MB of text (80-column lines) from Enter to the prompt on screen (s);
  - interrupt: after 10 s of `yes`, Ctrl+C to the prompt on screen (s);
  - memory: largest PSS of the application and its web processes during the 10 s (MiB), and
    its growth over the idle size 5 s after the stream stopped and its tab was closed; beside
    it the pace of the stream (MiB/s written by `yes` from 1 s on, i.e. what the page parsed);
    the application process alone: its largest PSS, and its own (anonymous) memory at idle,
    at its largest and after the tab closed (PSS of library pages moves with whatever else
    on the machine maps them, the anonymous part does not);
  - echo: while the hidden first terminal streams, keys pressed in a second terminal of the same
    machine, each until its echo is drawn (median and 95th percentile, ms); echo_idle: the same
    with nothing streaming. Keys go through XTEST from this process, timed just before the key
    press leaves for the X server; then the terminal's first row alone is read back until the
    block appears ("resolution": the mean time between two reads);
  - pace: how fast a hidden terminal takes `yes | head -c 20000000` (MB/s); best alone
    (`--parts pace`), as the echo leaves its hidden terminal streaming;
  - baseline: the same measure against bench/echo_window.py, a plain GTK window and a bare
    WebKitGTK page that paint a block on each key press, in the same run;
and the load average beside each figure. Screenshots of the last run go to --shots DIR. With
--gc the script engine logs its collections (JSC_logGC=1), and the interrupt part adds the script
heap's largest size at the start of a collection during the 10 s and the most that survived one.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(__file__))
import window  # noqa: E402

GREEN = 0x4E9A06  # the emulator's default palette: background 42
RED = 0xCC0000    # background 41
WHITE = 0xFFFFFF  # the default foreground
PROMPT = r"PS1='\[\e[42m\]READY\[\e[0m\] '"


def wait_until(pred, limit, step=0.005):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Run:
    def __init__(self, app, shots=None, env=None):
        self.d = window.Desktop(app, env=env)
        self.shots = shots
        x, y, w, h = self.d.rect
        # The terminal's area right of the side bar, under the tab strip, and its last rows.
        self.term = (x + 232, y + 40, w - 240, h - 48)
        self.tabs = 0
        self.bottom = (x + 232, y + h - 40, w - 240, 40)
        self.first_row = (x + 232, y + 40, w - 240, 30)
        self.second_row = (x + 232, y + 55, w - 240, 15)

    def shot(self, name):
        if self.shots:
            os.makedirs(self.shots, exist_ok=True)
            self.d.shot(os.path.join(self.shots, name + ".png"))

    def green_at_bottom(self):
        return self.d.screen.count(self.bottom, GREEN) > 50

    def sign_in_and_open(self):
        time.sleep(2)
        self.d.click(590, 406)          # 登录
        time.sleep(3)
        self.d.click(80, 118)           # the demo machine
        self.tabs = 1
        time.sleep(3)
        self.d.focus()
        self.d.click(700, 400)          # into the terminal
        self.d.type(PROMPT + "\n")
        time.sleep(0.5)
        self.shot("opened")

    def clear(self):
        self.d.type("clear\n")
        time.sleep(0.5)

    def draw(self, path):
        self.clear()
        self.d.type(f"cat {path}")
        time.sleep(0.3)
        t0 = time.monotonic()
        self.d.key("Return")
        ok = wait_until(lambda: time.monotonic() - t0 > 0.05 and self.green_at_bottom(), 60)
        t = time.monotonic() - t0
        self.shot("drawn")
        return t if ok else float("nan")

    def interrupt(self, seconds=10):
        self.clear()
        peak = 0.0
        self.d.type("yes")
        self.d.key("Return")
        t0 = time.monotonic()
        self.parts = {}
        self.series = []
        self.app_peak = self.app_own_peak = 0.0
        # The pace at which the emulator takes the output: what `yes` (a process of the demo
        # machine, on this computer) writes into its terminal from 1 s on, when the buffers on
        # the way are full, until the end. Only what those bounded buffers hold is not parsed.
        writer, mark = None, None
        while time.monotonic() - t0 < seconds:
            if mark is None and time.monotonic() - t0 >= 1:
                found = window.descendants_named(self.d.demo.pid, "yes")
                if found:
                    writer = found[0]
                    mark = (time.monotonic(), window.bytes_written(writer))
            parts = self.d.memory_parts_mib()
            if sum(parts.values()) > peak:
                peak, self.parts = sum(parts.values()), parts
            self.app_peak = max(self.app_peak, window.rollup_kib(self.d.app.pid) / 1024)
            self.app_own_peak = max(self.app_own_peak, window.rollup_kib(self.d.app.pid, "Pss_Anon") / 1024)
            self.series.append(sum(parts.values()))
            time.sleep(0.25)
        self.rate = float("nan")
        end = window.bytes_written(writer) if writer else None
        if mark and mark[1] is not None and end is not None:
            self.rate = (end - mark[1]) / (time.monotonic() - mark[0]) / 2**20
        self.shot("streaming")
        t0 = time.monotonic()
        self.d.key("ctrl+c")
        ok = wait_until(self.green_at_bottom, 120)
        t = time.monotonic() - t0
        self.shot("interrupted")
        return (t if ok else float("nan")), peak

    def close_first_tab(self):
        """Closes terminal 1 and waits; the memory the application then holds (MiB)."""
        self.d.click(428, 20)  # the tab's ×
        self.tabs -= 1
        time.sleep(5)
        self.after_parts = self.d.memory_parts_mib()
        return self.d.memory_mib()

    def echo_while_streaming(self, keys=40, fresh=False, stream=True):
        """A second terminal that answers each key with a block of colour, while the first
        (hidden) streams. `fresh`: no terminal is open, the first one opens here."""
        if fresh:
            self.d.click(self.plus_x(), 20)
            self.tabs += 1
            self.wait_shell()
            self.d.click(700, 400)
            self.d.type(PROMPT + "\n")
            time.sleep(0.5)
        self.clear()
        if stream:
            self.d.type("yes")
            self.d.key("Return")
            time.sleep(0.5)
        self.d.click(self.plus_x(), 20)  # "+": a second terminal, now the visible one
        self.tabs += 1
        self.wait_shell()
        self.d.type("clear; while IFS= read -rsn1 c; do "
                    "if [ \"$c\" = r ]; then printf '\\e[41m  \\e[0m'; "
                    "else printf '\\e[42m  \\e[0m'; fi; done\n")
        time.sleep(1)
        # The blocks come on the terminal's first row: only that strip is read back.
        samples, self.resolution = window.echo_times(self.d.screen, self.first_row, (RED, GREEN), keys)
        self.shot("echo")
        self.d.key("ctrl+c")  # the reading loop ends
        time.sleep(0.5)
        return samples

    def hidden_pace(self, total=20_000_000):
        """How fast a hidden terminal takes its output (MB/s): `yes | head -c total` started in
        the visible terminal, which a second terminal then hides; the shell notes the times."""
        mark, script = os.path.join(self.d.tmp, "pace"), os.path.join(self.d.tmp, "pace.sh")
        with open(script, "w") as f:
            f.write(f"s=$(date +%s.%N); yes | head -c {total}; echo $s $(date +%s.%N) > {mark}\n")
        self.clear()
        self.d.type(f"sh {script}\n")
        time.sleep(0.5)  # every key taken by this terminal before another one opens
        self.d.click(self.plus_x(), 20)
        self.tabs += 1
        if not wait_until(lambda: os.path.exists(mark) and os.path.getsize(mark) > 0, 300, 0.1):
            return float("nan")
        time.sleep(0.1)
        start, end = map(float, open(mark).read().split())
        return total / (end - start) / 1e6

    def wait_shell(self, limit=30):
        """Waits for the shell's first prompt in a terminal just opened (white text on the row
        under "正在连接…"): keys typed before the session is open go nowhere."""
        t0 = time.monotonic()
        # The new pane first (the terminal it replaces may show white text there), then the prompt.
        wait_until(lambda: self.d.screen.count(self.second_row, WHITE) <= 10, limit, 0.02)
        ok = wait_until(lambda: self.d.screen.count(self.second_row, WHITE) > 10, limit, 0.02)
        self.opened_s = time.monotonic() - t0 if ok else float("nan")
        time.sleep(0.3)

    def plus_x(self):
        # The "+" of the tab strip, right of the device name and the open tabs.
        return 380 + 87 * self.tabs

    def close(self):
        self.d.close()


def loadavg():
    return os.getloadavg()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("apps", nargs="+")
    ap.add_argument("--runs", type=int, default=1, help="pairs of alternating runs")
    ap.add_argument("--shots")
    ap.add_argument("--parts", default="draw,interrupt,echo")
    ap.add_argument("--gc", action="store_true", help="the script heap's sizes from its log")
    args = ap.parse_args()
    parts = args.parts.split(",")

    text = "/tmp/quorvel-bench-2mb.txt"
    with open(text, "w") as f:
        line = "".join(chr(33 + i % 90) for i in range(79)) + "\n"
        f.write(line * (2 * 1000 * 1000 // 80))

    order = []
    for r in range(args.runs):
        seq = list(range(len(args.apps)))
        order += seq if r % 2 == 0 else seq[::-1]
    for n, a in enumerate(order):
        app = args.apps[a]
        if "baseline" in parts:  # the same measure where none of our code is in the way
            for kind in ("gtk", "webkit"):
                median, p95, res = window.baseline_echo(kind)
                print({"baseline": kind, "echo_median_ms": median, "echo_p95_ms": p95,
                       "echo_resolution_ms": res, "load": round(loadavg(), 2)}, flush=True)
        run = Run(app, args.shots if n == len(order) - 1 else None,
                  {"JSC_logGC": "1"} if args.gc else None)
        try:
            run.sign_in_and_open()
            out = {"app": app}
            if "draw" in parts:
                out["draw_s"] = round(run.draw(text), 3)
                out["load_draw"] = round(loadavg(), 2)
            if "interrupt" in parts:
                idle = run.d.memory_mib()
                own_idle = window.rollup_kib(run.d.app.pid, "Pss_Anon") / 1024
                out["idle_by_process"] = run.d.memory_parts_mib()
                log_at = run.d.log_size()
                t, peak = run.interrupt()
                if args.gc:
                    out.update(window.script_heap_mib(run.d.log_since(log_at)))
                out["interrupt_s"] = round(t, 3)
                out["idle_mib"] = round(idle)
                out["peak_mib"] = round(peak)
                out["yes_mib_s"] = round(run.rate, 2)
                out["peak_by_process"] = run.parts
                # The application process alone: its largest PSS, and its own (anonymous) part
                # at idle and at its largest, which no sharing of library pages moves.
                out["app_peak_mib"] = round(run.app_peak)
                out["app_own_idle_mib"] = round(own_idle, 1)
                out["app_own_peak_mib"] = round(run.app_own_peak, 1)
                out["series_mib"] = run.series[::4]
                out["after_close_mib"] = round(run.close_first_tab())
                out["after_by_process"] = run.after_parts
                out["app_own_after_mib"] = round(window.rollup_kib(run.d.app.pid, "Pss_Anon") / 1024, 1)
                out["load_interrupt"] = round(loadavg(), 2)
            if "echo_idle" in parts:  # the same without the stream, for comparison
                s = run.echo_while_streaming(fresh="interrupt" in parts, stream=False)
                out["echo_idle_median_ms"], out["echo_idle_p95_ms"] = window.summary(s)
                out["echo_idle_n"] = len(s)
                out["echo_resolution_ms"] = round(run.resolution, 2)
                out["load_echo_idle"] = round(loadavg(), 2)
            if "echo" in parts:
                s = run.echo_while_streaming(fresh="interrupt" in parts)
                out["echo_median_ms"], out["echo_p95_ms"] = window.summary(s)
                out["echo_n"] = len(s)
                out["echo_resolution_ms"] = round(run.resolution, 2)
                out["opened_while_streaming_s"] = round(run.opened_s, 2)
                out["load_echo"] = round(loadavg(), 2)
            if "pace" in parts:
                out["hidden_mb_s"] = round(run.hidden_pace(), 2)
                out["load_pace"] = round(loadavg(), 2)
            print(out, flush=True)
        finally:
            run.close()


if __name__ == "__main__":
    main()
