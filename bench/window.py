"""The desktop window under an X server, driven the way a person would: keys and clicks through
xdotool (timed keys through XTEST from this process), what is drawn read back from the screen
(Xlib through ctypes), memory from /proc.

Used by the terminal benchmarks in this folder; it needs DISPLAY, a session bus with a Secret
Service (see term_window.py) and xdotool.
"""

import ctypes
import ctypes.util
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.POINTER(ctypes.c_char)),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


class Screen:
    """Pixels of the root window, as 32-bit BGRX rows."""

    def __init__(self):
        self.x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
        self.x.XOpenDisplay.restype = ctypes.c_void_p
        self.x.XDefaultRootWindow.restype = ctypes.c_ulong
        self.x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        self.x.XGetImage.restype = ctypes.POINTER(_XImage)
        self.x.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                     ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
        self.x.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
        self.d = self.x.XOpenDisplay(None)
        if not self.d:
            raise RuntimeError("no X display")
        self.root = self.x.XDefaultRootWindow(self.d)

    def grab(self, x, y, w, h):
        img = self.x.XGetImage(self.d, self.root, x, y, w, h, 0xFFFFFFFF, 2)  # ZPixmap
        if not img:
            raise RuntimeError("XGetImage failed")
        im = img.contents
        data = ctypes.string_at(im.data, im.bytes_per_line * im.height)
        bpl = im.bytes_per_line
        self._free(img)
        return data, bpl

    def _free(self, img):
        # XDestroyImage is a macro; free the data and the struct with XFree.
        self.x.XFree.argtypes = [ctypes.c_void_p]
        self.x.XFree(ctypes.cast(img.contents.data, ctypes.c_void_p))
        self.x.XFree(ctypes.cast(img, ctypes.c_void_p))

    def count(self, rect, rgb):
        """How many pixels of the colour `rgb` (0xRRGGBB) lie in `rect` (x, y, w, h)."""
        data, _ = self.grab(*rect)
        pattern = bytes([rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF])
        # Pixels are 4 bytes; a pattern match off the pixel grid is rare enough to ignore.
        return data.count(pattern)

    def tap(self, keysym):
        """Presses and releases the key of `keysym` (e.g. "g") through XTEST; returns the monotonic
        time just before the press left for the server. The key is let go at once: one held
        until its echo shows would repeat on a slow echo."""
        code = self._keycode(keysym)
        t = time.monotonic()
        self.xtst.XTestFakeKeyEvent(self.d, code, 1, 0)
        self.x.XFlush(self.d)
        self.xtst.XTestFakeKeyEvent(self.d, code, 0, 0)
        self.x.XFlush(self.d)
        return t

    def _keycode(self, keysym):
        if not hasattr(self, "xtst"):
            self.xtst = ctypes.cdll.LoadLibrary(ctypes.util.find_library("Xtst"))
            self.xtst.XTestFakeKeyEvent.argtypes = [ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                                    ctypes.c_ulong]
            self.x.XStringToKeysym.restype = ctypes.c_ulong
            self.x.XStringToKeysym.argtypes = [ctypes.c_char_p]
            self.x.XKeysymToKeycode.restype = ctypes.c_ubyte
            self.x.XKeysymToKeycode.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
            self.x.XFlush.argtypes = [ctypes.c_void_p]
            self.codes = {}
        if keysym not in self.codes:
            code = self.x.XKeysymToKeycode(self.d, self.x.XStringToKeysym(keysym.encode()))
            if not code:
                raise RuntimeError(f"no key for {keysym}")
            self.codes[keysym] = code
        return self.codes[keysym]

    def save_png(self, path, rect):
        data, bpl = self.grab(*rect)
        x, y, w, h = rect
        raw = bytearray()
        for row in range(h):
            line = data[row * bpl: row * bpl + w * 4]
            px = bytearray(w * 3)
            px[0::3] = line[2::4]
            px[1::3] = line[1::4]
            px[2::3] = line[0::4]
            raw += b"\0" + px  # filter type 0 per row

        def chunk(kind, body):
            return (struct.pack(">I", len(body)) + kind + body +
                    struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
                    chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))


def echo_times(screen, rect, colours, keys=40, gap=0.05, limit=5.0, pause=0.0005):
    """Presses `keys` keys through XTEST ("g" and "r" in turn) and polls `rect` after each until
    its count of one of `colours` changes. Returns (delays in ms from the press to the grab that
    saw the change, the mean time between grabs in ms: the resolution). A key without an answer
    within `limit` s is left out."""
    samples, grabs, spent = [], 0, 0.0

    def counts():
        return tuple(screen.count(rect, c) for c in colours)

    for i in range(keys):
        key = "r" if i % 2 else "g"
        before = counts()
        t0 = screen.tap(key)
        seen, n = None, 0
        while time.monotonic() - t0 < limit:
            now = counts()
            n += 1
            if now != before:
                seen = time.monotonic()
                break
            time.sleep(pause)
        if seen is not None:
            samples.append((seen - t0) * 1000)
            grabs += n
            spent += (seen - t0) * 1000
        time.sleep(gap)
    return samples, (spent / grabs if grabs else float("nan"))


def summary(samples):
    """Median and 95th percentile (ms) of `samples`."""
    s = sorted(samples)
    if not s:
        return None, None
    return round(statistics.median(s), 1), round(s[max(0, int(len(s) * 0.95) - 1)], 1)


def baseline_echo(kind, keys=40):
    """The same measure against bench/echo_window.py: (median, p95, resolution) in ms."""
    proc = subprocess.Popen(["/usr/bin/python3", os.path.join(ROOT, "bench/echo_window.py"), kind],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        proc.stdout.readline()
        win = xdotool("search", "--onlyvisible", "--name", f"^echo-{kind}$").split()[0]
        xdotool("windowmove", win, 0, 0)
        time.sleep(0.3)
        xdotool("windowfocus", "--sync", win)
        geo = dict(line.split("=") for line in xdotool("getwindowgeometry", "--shell", win).splitlines())
        screen = Screen()
        rect = (int(geo["X"]), int(geo["Y"]), 640, 30)
        samples, resolution = echo_times(screen, rect, (0xCC0000, 0x4E9A06), keys)
        return (*summary(samples), round(resolution, 2))
    finally:
        proc.kill()
        proc.wait()


def xdotool(*args):
    return subprocess.run(["xdotool", *map(str, args)], check=True, capture_output=True,
                          text=True).stdout.strip()


def memory_kib(pid):
    return sum(memory_by_process(pid).values())


def memory_by_process(pid):
    """PSS (KiB) of `pid` and each of its descendants, by process name."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError, IndexError):
            pass
    out, todo = {}, [pid]
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        try:
            with open(f"/proc/{p}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        out[name] = out.get(name, 0) + int(line.split()[1])
        except OSError:
            pass
    return out


def rollup_kib(pid, key="Pss"):
    """One figure of `pid` alone from /proc/<pid>/smaps_rollup (KiB): "Pss", or "Pss_Anon" for
    its anonymous memory (heap, stacks, the private pages of its libraries), the part of its PSS
    that no other process shares."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def descendants_named(pid, name):
    """The pids of `pid`'s descendants whose command is `name`."""
    children, comm = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                head, tail = f.read().rsplit(")", 1)
            children.setdefault(int(tail.split()[1]), []).append(int(entry))
            comm[int(entry)] = head.split("(", 1)[1]
        except (OSError, ValueError, IndexError):
            pass
    out, todo = [], list(children.get(pid, []))
    while todo:
        p = todo.pop()
        todo.extend(children.get(p, []))
        if comm.get(p) == name:
            out.append(p)
    return out


def bytes_written(pid):
    """What `pid` has written so far (bytes), or None once it is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def script_heap_mib(text):
    """From the script engine's collection log (JSC_logGC=1): the largest heap at the start of a
    collection and the largest that survived one (MiB), and how many collections ran."""
    start = [int(m) for m in re.findall(r"START M (\d+)kb", text)]
    after = [int(m) for m in re.findall(r"=> (\d+)kb, p=", text)]
    return {"gc_heap_peak_mib": round(max(start, default=0) / 1024),
            "gc_live_max_mib": round(max(after, default=0) / 1024), "gc_count": len(after)}


class Desktop:
    """The demo portal with its machines, and the desktop application signed in to it."""

    def __init__(self, app, width=1180, height=760, env=None, browser=True):
        self.tmp = tempfile.mkdtemp(prefix="quorvel-bench-")
        self.demo = subprocess.Popen([sys.executable, os.path.join(ROOT, "tools/demo/demo.py")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        description = json.loads(self.demo.stdout.readline())
        port = description["portal"]["port"]
        cfg = os.path.join(self.tmp, "config")
        data = os.path.join(self.tmp, "data")
        os.makedirs(os.path.join(cfg, "cloud.quorvel.desktop"))
        os.makedirs(os.path.join(data, "applications"))
        with open(os.path.join(cfg, "cloud.quorvel.desktop", "portal.txt"), "w") as f:
            f.write(f"http://127.0.0.1:{port}")
        # The "browser" follows the portal's redirect back to the application's loopback listener.
        browser = os.path.join(self.tmp, "browser.sh")
        with open(browser, "w") as f:
            f.write('#!/bin/sh\nexec curl -s -o /dev/null -L "$1"\n' if browser else "#!/bin/sh\n")
        os.chmod(browser, 0o755)
        with open(os.path.join(data, "applications", "bench-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;\nNoDisplay=true\n" % browser)
        with open(os.path.join(cfg, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=bench-browser.desktop\n")
        env = dict(os.environ, XDG_CONFIG_HOME=cfg, XDG_DATA_HOME=data, **(env or {}))
        self.log_path = os.path.join(self.tmp, "app.log")
        self.log = open(self.log_path, "w")
        self.app = subprocess.Popen([app], env=env, stdout=self.log, stderr=self.log)
        self.win = None
        for _ in range(300):
            try:
                self.win = xdotool("search", "--onlyvisible", "--name", "^Tressik Mac$").split()[0]
                break
            except subprocess.CalledProcessError:
                time.sleep(0.1)
        if not self.win:
            raise RuntimeError("no window")
        xdotool("windowmove", self.win, 0, 0)
        xdotool("windowsize", self.win, width, height)
        time.sleep(0.5)
        geo = xdotool("getwindowgeometry", "--shell", self.win)
        g = dict(line.split("=") for line in geo.splitlines())
        self.rect = (int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"]))
        self.screen = Screen()

    def click(self, x, y):
        xdotool("mousemove", "--window", self.win, x, y)
        xdotool("click", "1")

    # Keys go through XTEST to the focused window (see focus()): events sent to a window
    # directly are marked synthetic, and the web view may drop them.
    def focus(self):
        xdotool("windowfocus", "--sync", self.win)

    def key(self, *keys):
        xdotool("key", *keys)

    def type(self, text):
        xdotool("type", "--delay", "1", text)

    def shot(self, path):
        self.screen.save_png(path, self.rect)

    def log_size(self):
        return os.path.getsize(self.log_path)

    def log_since(self, offset):
        with open(self.log_path, errors="replace") as f:
            f.seek(offset)
            return f.read()

    def memory_mib(self):
        return memory_kib(self.app.pid) / 1024

    def memory_parts_mib(self):
        return {k: round(v / 1024) for k, v in memory_by_process(self.app.pid).items()}

    def close(self):
        for p in (self.app,):
            if p.poll() is None:
                p.kill()
                p.wait()
        self.demo.stdin.close()
        try:
            self.demo.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.demo.kill()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)
