#!/usr/bin/python3
"""Thread wake-ups per file of the small-file trees, ours beside OpenSSH's sftp, from a scheduler
trace (perf record -e sched:sched_waking, system-wide, on CLOCK_MONOTONIC).

    bench/sched_wakeups.py [--files 2000] [--runs 1] [--bench build-bench/bench/bench_transfer_bench]

Runs bench_transfer_bench (1 MiB big files, then trees of --files x 4 KiB each way, every client in
the same run, ABBA across runs) under perf, cuts the trace by the marks the bench prints around
each step, and counts the wake-ups of each client's own threads in its step:

  ours    the bench process's threads (core-worker, ssh-session, tunnel, the blocking pool)
  gw      sftp, its ssh and the lab's ProxyCommand helper (what stands in for our tunnel)
  direct  sftp and its ssh

A wake-up is a sched_waking event whose target is one of those threads, whoever woke it; by the
waker's name they split into the client's own hand-offs and wake-ups from outside (the gateway,
sshd, the kernel). Wake-up counts hardly depend on the machine's load (times do): the load average
is printed beside each figure anyway. A file takes 3 round trips each way (OPEN, WRITE/READ,
CLOSE), so a round trip's share is a third of a file's.
"""

import argparse
import collections
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))

OURS = {"core-worker", "ssh-session", "tunnel", "bench_transfer_"}
PROXY = "quorvel-lab-pro"
CLIENTS = {"ours": OURS, "gw": {"sftp", "ssh", PROXY}, "direct": {"sftp", "ssh"}}


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--files", type=int, default=2000)
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--bench", default=os.path.join(ROOT, "build-bench", "bench", "bench_transfer_bench"))
    a = ap.parse_args()
    tmp = tempfile.mkdtemp(prefix="sched_wakeups.")
    data = os.path.join(tmp, "perf.data")
    l0 = load()
    p = subprocess.run(["perf", "record", "-q", "-a", "-k", "mono", "-m", "64M", "-e", "sched:sched_waking",
                        "-o", data, "--", a.bench, "1", str(a.runs), str(a.files), "--marks",
                        "--scratch", tmp], capture_output=True, text=True)
    l1 = load()
    if p.returncode != 0:
        sys.stderr.write(p.stdout + p.stderr)
        raise SystemExit("bench under perf failed")
    marks = []
    for m in re.finditer(r"^mark (.+)\|(\w+) (\d+) (\d+)$", p.stdout, re.M):
        marks.append((m.group(1), m.group(2), int(m.group(3)) / 1e9, int(m.group(4)) / 1e9))
    marks = [m for m in marks if "tree" in m[0]]
    script = subprocess.run(["perf", "script", "-i", data, "-F", "comm,tid,time,trace"], capture_output=True,
                            text=True, check=True).stdout
    # "  waker-comm  tid  12345.678901: comm=wakee pid=N prio=P target_cpu=C"
    line = re.compile(r"^\s*(.+?)\s+(\d+)\s+([\d.]+):\s+comm=(.+?) pid=(\d+)")
    events = []
    for l in script.splitlines():
        m = line.match(l)
        if m:
            events.append((float(m.group(3)), m.group(1), m.group(4)))
    events.sort()
    import bisect
    times = [e[0] for e in events]
    counts = collections.defaultdict(list)
    for step, who, t0, t1 in marks:
        mine = CLIENTS[who]
        lo, hi = bisect.bisect_left(times, t0), bisect.bisect_right(times, t1)
        by = collections.Counter()
        for _, waker, wakee in events[lo:hi]:
            if wakee in mine:
                by[(waker if waker in mine else "outside", wakee)] += 1
        counts[(step, who)].append((by, t1 - t0))
    print("scheduler trace: %d files each way, %d run(s); load average %s before, %s after"
          % (a.files, a.runs, l0, l1))
    for (step, who), runs in counts.items():
        for by, secs in runs:
            total = sum(by.values())
            own = sum(n for (w, _), n in by.items() if w != "outside")
            print("  %-28s %-6s %6.1f wake-ups a file (%.1f a round trip), %.1f among its own threads, %.1f s"
                  % (step, who, total / a.files, total / a.files / 3, own / a.files, secs))
            top = sorted(by.items(), key=lambda x: -x[1])[:8]
            print("      " + ", ".join("%s -> %s %.1f" % (w, e, n / a.files) for (w, e), n in top))


if __name__ == "__main__":
    main()
