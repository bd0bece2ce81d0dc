#!/usr/bin/python3
"""Memory of the desktop application as a person uses it: the summed PSS of the application
process and every process below it (WebKit's web and network processes), idle at the device
list, with 4 terminals open, during a 1 GiB download, and over a soak of terminal output and
transfers (the 4 terminals print without pause while 1 GiB downloads follow one another).

Run under an X server and a session bus, with the test build (QUORVEL_AUTOMATION):
    xvfb-run -a dbus-run-session -- /usr/bin/python3 bench/memory.py \
        --app build/src/shell/quorvel-desktop-automated [--soak 600] [--json out.json]

Prints one line per sample: seconds, total PSS in MB, then each process's share; at idle also
each process's split into anonymous, file-backed and shared memory and its largest mappings.
"""

import argparse
import json
import re
import os
import secrets
import shutil
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
from harness import Harness  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402


def tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                children.setdefault(ppid, []).append(int(entry))
            except (OSError, IndexError, ValueError):
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rollup(pid):
    """The PSS parts of one process in kB, and its name."""
    parts = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                k, _, v = line.partition(":")
                if v.strip().endswith("kB"):
                    parts[k] = int(v.split()[0])
        with open("/proc/%d/comm" % pid) as f:
            name = f.read().strip()
    except OSError:
        return None, {}
    return name, parts


def sample(app_pid):
    total = 0
    by_name = {}
    for pid in tree(app_pid):
        name, parts = rollup(pid)
        if name is None or "Pss" not in parts:
            continue
        total += parts["Pss"]
        entry = by_name.setdefault(name, {"Pss": 0, "Pss_Anon": 0, "Pss_File": 0})
        for k in entry:
            entry[k] += parts.get(k, 0)
    return total, by_name


def mappings(pid):
    """PSS in kB by what is mapped: each file by its name, and the heap, stacks and other
    anonymous memory together; and of each, its anonymous pages in kB (a library's are the
    pages written at load, relocations mostly)."""
    pss, anon = {}, {}
    name = None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    fields = line.split(None, 5)
                    path = fields[5].strip() if len(fields) > 5 else ""
                    name = os.path.basename(path) if path.startswith("/") else "anonymous"
                elif line.startswith("Pss:"):
                    pss[name] = pss.get(name, 0) + int(line.split()[1])
                elif line.startswith("Anonymous:"):
                    anon[name] = anon.get(name, 0) + int(line.split()[1])
    except OSError:
        pass
    return pss, anon


# Libraries that WebKit brings in whether or not the page uses them: the graphics stack (Mesa's
# drivers and the LLVM they link), the speech synthesiser, the engine itself.
GROUPS = [("llvm", r"libLLVM"), ("mesa", r"(.*_dri\.so|libgallium|libglapi|libEGL_mesa|libgbm)"),
          ("flite", r"libflite"), ("webkit", r"lib(webkit2gtk|javascriptcoregtk)"),
          ("icu", r"libicu")]


def show_split(app_pid):
    """Each process's PSS by anonymous, file-backed and shared memory, and its largest mappings."""
    for pid in tree(app_pid):
        name, parts = rollup(pid)
        if name is None or "Pss" not in parts:
            continue
        pss, anon = mappings(pid)
        top = sorted(pss.items(), key=lambda kv: -kv[1])[:8]
        print("  %s: %.1f MB = anon %.1f + file %.1f + shmem %.1f; largest: %s" % (
            name, parts["Pss"] / 1024, parts.get("Pss_Anon", 0) / 1024,
            parts.get("Pss_File", 0) / 1024, parts.get("Pss_Shmem", 0) / 1024,
            ", ".join("%s %.1f (anon %.1f)" % (n, v / 1024, anon.get(n, 0) / 1024)
                      for n, v in top)), flush=True)
        groups = {}
        for n, v in pss.items():
            for group, pattern in GROUPS:
                if re.match(pattern, n):
                    g = groups.setdefault(group, [0, 0])
                    g[0] += v
                    g[1] += anon.get(n, 0)
        print("    %s" % ", ".join("%s %.1f (anon %.1f)" % (g, v[0] / 1024, v[1] / 1024)
                                   for g, v in sorted(groups.items())), flush=True)


class ScriptHeap:
    """The script engine's collections since the last look, from its log (JSC_logGC=1 in the
    application's environment, which the web process inherits and writes to the application's
    log): the largest heap at the start of one and the largest that survived one, in MB."""

    def __init__(self, path):
        self.path = path
        self.at = 0

    def since(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.at)
                text = f.read().decode(errors="replace")
                self.at = f.tell()
        except OSError:
            return None
        start = [int(m) for m in re.findall(r"START M (\d+)kb", text)]
        after = [int(m) for m in re.findall(r"=> (\d+)kb, p=", text)]
        if not after:
            return None
        return max(start, default=0) / 1024, max(after) / 1024, len(after)


def vmas(pid):
    """Each mapping of a process: start, end, permissions, what is mapped, and its Rss,
    anonymous and PSS pages in kB."""
    out, cur = [], None
    try:
        with open("/proc/%d/smaps" % pid) as f:
            for line in f:
                if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                    fields = line.split(None, 5)
                    start, end = fields[0].split("-")
                    cur = [int(start, 16), int(end, 16), fields[1],
                           fields[5].strip() if len(fields) > 5 else "", 0, 0, 0]
                    out.append(cur)
                elif cur is not None:
                    k, _, v = line.partition(":")
                    at = {"Rss": 4, "Anonymous": 5, "Pss": 6}.get(k)
                    if at:
                        cur[at] = int(v.split()[0])
    except OSError:
        pass
    return out


class Maps:
    """Every mapping of the application and its web process at each sample, one JSON line per
    process and sample; and what the page holds (elements, timing entries)."""

    def __init__(self, path, h):
        self.f = open(path, "w")
        self.h = h

    def write(self, label, t, app_pid):
        try:
            page = self.h.js("return {elements: document.getElementsByTagName('*').length,"
                             " entries: performance.getEntries().length,"
                             " rows: document.querySelectorAll('.xterm-rows > div').length};")
        except Exception as e:  # noqa: BLE001 - the page may be busy; the maps still count
            page = {"error": str(e)[:200]}
        for pid in tree(app_pid):
            name, _ = rollup(pid)
            if name in ("WebKitWebProces", "quorvel-desktop"):  # as /proc cuts them
                self.f.write(json.dumps({"label": label, "t": t, "pid": pid, "name": name,
                                         "page": page, "vmas": vmas(pid)}) + "\n")
        self.f.flush()


def show(label, app_pid, t0, log, heap=None, maps=None):
    total, by_name = sample(app_pid)
    parts = "  ".join("%s %.1f (anon %.1f)" % (n, v["Pss"] / 1024, v["Pss_Anon"] / 1024)
                      for n, v in sorted(by_name.items(), key=lambda kv: -kv[1]["Pss"]))
    gc = heap.since() if heap else None
    if gc:
        parts += "  script heap: up to %.1f, %.1f live after %d collections" % gc
    print("%-10s %6.0f s  %6.1f MB  %s" % (label, time.monotonic() - t0, total / 1024, parts),
          flush=True)
    log.append({"label": label, "t": round(time.monotonic() - t0, 1), "pss_kb": total,
                "processes": by_name, "script_heap_mb": gc})
    if maps:
        maps.write(label, round(time.monotonic() - t0, 1), app_pid)
    return total


def settle(seconds):
    time.sleep(seconds)


class Downloads:
    """1 GiB downloads from a folder of the test's own in the device's home (this machine's),
    started through the files tab; each finished copy is removed at once."""

    def __init__(self, h):
        self.h = h
        self.name = "quorvel-mem-" + secrets.token_hex(4)
        self.remote = os.path.join(os.path.expanduser("~"), self.name)
        os.mkdir(self.remote)
        with open(os.path.join(self.remote, "big.bin"), "wb") as f:
            f.truncate(1 << 30)  # sparse here, sent in full
        self.local = os.path.join(h.home, "down")
        os.mkdir(self.local)
        self.count = 0

    def open(self):
        h = self.h
        h.click(".tab", "文件")
        h.wait("the home listing", lambda: self.name in h.file_names(), 30)
        h.open_row(self.name)
        h.find(".files .crumbs a", self.name)
        h.file_row("big.bin").click()

    def start(self):
        h = self.h
        h.answer(self.local)
        h.click(".files .toolbar button", "下载")
        h.wait("the download's row", h.transfer_rows)
        self.count += 1

    def running(self):
        return any(re.match(r"\d+/\d+ ", r[0]) for r in self.h.transfer_rows())

    def finished(self):
        """Clears ended rows and removes finished copies; true when none runs."""
        if self.running():
            return False
        rows = self.h.transfer_rows()
        assert all(not r[1] for r in rows), rows
        if rows:
            self.h.click(".files button", "清除已完成")
        for n in os.listdir(self.local):
            os.remove(os.path.join(self.local, n))
        return True

    def close(self):
        shutil.rmtree(self.remote, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "memory"))
    ap.add_argument("--soak", type=int, default=0, help="seconds of terminal output")
    ap.add_argument("--every", type=int, default=30)
    ap.add_argument("--json")
    ap.add_argument("--soak-terms", type=int, default=4, help="terminals printing in the soak")
    ap.add_argument("--soak-transfers", type=int, default=1, help="0: no downloads in the soak")
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the application")
    ap.add_argument("--idle-only", action="store_true", help="stop after the idle sample")
    ap.add_argument("--idle-for", type=int, default=0,
                    help="seconds of further idle samples (every 10 s) after the first")
    ap.add_argument("--gc", action="store_true",
                    help="log the script engine's collections and show its heap at each sample")
    ap.add_argument("--maps", help="file for every mapping at each soak sample (JSON lines)")
    a = ap.parse_args()
    log = []
    env = dict(e.split("=", 1) for e in a.env)
    if a.gc:
        env["JSC_logGC"] = "1"
    h = Harness(a.app, a.out, app_env=env)
    heap = ScriptHeap(os.path.join(a.out, "app.log")) if a.gc else None
    maps = Maps(a.maps, h) if a.maps else None
    if heap:
        heap.at = os.path.getsize(heap.path) if os.path.exists(heap.path) else 0
    try:
        t0 = time.monotonic()
        pid = h.app.pid
        print("application pid %d" % pid, flush=True)
        h.sign_in()
        settle(5)
        show("idle", pid, t0, log)
        show_split(pid)
        for _ in range(a.idle_for // 10):
            settle(10)
            show("idle", pid, t0, log)
        if a.idle_for:
            show_split(pid)
        if a.idle_only:
            return
        if heap:
            heap.since()
        h.open_terminal("mac")
        for n in range(2, 5):
            h.click(".tab.add")
            h.find(".tab.active", "终端 %d" % n)
            h.wait("a prompt", h.at_prompt, 30)
        settle(3)
        show("4 terms", pid, t0, log)
        downloads = Downloads(h)
        try:
            downloads.open()
            downloads.start()
            peak = 0
            while not downloads.finished():
                peak = max(peak, show("1 GiB", pid, t0, log))
                time.sleep(0.5)
            settle(3)
            show("after", pid, t0, log)
            print("peak during the 1 GiB download: %.1f MB" % (peak / 1024), flush=True)
            if a.soak:
                # Each terminal prints without pause, downloads follow one another; a sample
                # every `every` seconds.
                for n in range(1, a.soak_terms + 1):
                    h.click(".tab", "终端 %d" % n)
                    h.type("while :; do seq 1 20000; done\n")
                h.click(".tab", "文件")
                end = time.monotonic() + a.soak
                next_sample = time.monotonic() + a.every
                while time.monotonic() < end:
                    if a.soak_transfers and downloads.finished():
                        downloads.start()
                    if time.monotonic() >= next_sample:
                        show("soak", pid, t0, log, heap, maps)
                        next_sample += a.every
                    time.sleep(0.5)
                h.wait("the last download", downloads.finished, 120)
                for n in range(1, a.soak_terms + 1):
                    h.click(".tab", "终端 %d" % n)
                    h.find(".term .xterm-screen").click()
                    ActionChains(h.driver).key_down(Keys.CONTROL).send_keys("c").key_up(
                        Keys.CONTROL).perform()
                for _ in range(6):
                    settle(5)
                    show("after", pid, t0, log, heap, maps)
                print("downloads of 1 GiB during the soak: %d" % downloads.count, flush=True)
        finally:
            downloads.close()
    finally:
        h.close()
    if a.json:
        with open(a.json, "w") as f:
            json.dump(log, f, indent=1)


if __name__ == "__main__":
    main()
