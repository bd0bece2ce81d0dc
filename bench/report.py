#!/usr/bin/python3
"""One benchmark report: builds the benchmarks in Release (build-bench/), runs each of them (each
one runs our client and OpenSSH's side by side against the same lab sshd), and prints one
table of ratios ours / OpenSSH with their direction and the load average beside each figure.

    bench/report.py [--runs 3] [--mib 1024] [--small 10000] [--no-build] [--markdown]

The programs run in the order A..E, then E..A for the second run, and so on (ABBA at the level
of the programs); inside each program ours and OpenSSH alternate per round (connect: AB in
every round; listing, transfers: ABBA; terminal: ours first, then OpenSSH, in every run). A
figure is the median over the runs (an odd number of them, at least 3, so that the median is one
run's figure, not the mean of two). Memory has no OpenSSH counterpart (OpenSSH has no window):
it is printed as our summed PSS. Needs Xvfb and dbus-run-session for the memory figures.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BUILD = os.path.join(ROOT, "build-bench")


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


def build():
    launcher = []
    if shutil.which("ccache"):
        launcher = ["-DCMAKE_CXX_COMPILER_LAUNCHER=ccache", "-DCMAKE_C_COMPILER_LAUNCHER=ccache"]
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUORVEL_AUTOMATION=ON"] + launcher, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "-j", os.environ.get("JOBS", "4"), "--target",
                    "bench_connect_tunnel", "bench_term_bench", "bench_fs_list",
                    "bench_transfer_bench", "quorvel-desktop-automated", "quorvel-lab-gateway",
                    "quorvel-lab-proxy"], check=True)


def run(cmd, env=None, timeout=3600):
    t0 = time.monotonic()
    before = load()
    p = subprocess.run(cmd, capture_output=True, text=True, env=env, timeout=timeout)
    out = p.stdout
    if p.returncode != 0:
        sys.stderr.write(out + p.stderr)
        raise SystemExit("%s failed (exit %d)" % (cmd[0], p.returncode))
    return out, before, load(), time.monotonic() - t0


def num(pattern, text):
    m = re.search(pattern, text, re.M)
    if not m:
        raise SystemExit("no match for %r in:\n%s" % (pattern, text))
    return float(m.group(1))


# Each figure: (name, unit, ours, openssh, direction). "time": ratio below 1 is better for us;
# "speed": above 1 is better.

def connect(a):
    out, l0, l1, _ = run([os.path.join(BUILD, "bench", "bench_connect_tunnel"), "10"])
    return [("connect (grant to ready; OpenSSH: ssh ... true)", "ms",
             num(r"\(ours\):\s+([\d.]+)", out), num(r"running true:\s+([\d.]+)", out), "time",
             l0, l1)]


def terminal(a):
    out, l0, l1, _ = run([os.path.join(BUILD, "bench", "bench_term_bench"), "64", "100"])
    idle, _, rest = out.partition("keystroke echo while")
    idle = idle.split("keystroke echo round trip", 1)[1]
    return [
        ("terminal throughput, 64 MiB", "MiB/s",
         num(r"ours \(tunnel, event sink\)\s+[\d.]+ ms\s+([\d.]+) MiB/s", out),
         num(r"OpenSSH ssh -tt \(direct\)\s+[\d.]+ ms\s+([\d.]+) MiB/s", out), "speed", l0, l1),
        ("echo, idle terminal (median; OpenSSH direct)", "ms",
         num(r"^\s+ours\s+median\s+([\d.]+)", idle), num(r"OpenSSH ssh -tt\s+median\s+([\d.]+)", idle),
         "time", l0, l1),
        ("echo, idle terminal (median; OpenSSH ssh through the same gateway)", "ms",
         num(r"^\s+ours\s+median\s+([\d.]+)", idle),
         num(r"OpenSSH ssh -tt via gateway\s+median\s+([\d.]+)", idle), "time", l0, l1),
        ("echo while a 2nd terminal streams (median)", "ms",
         num(r"^\s+ours\s+median\s+([\d.]+)", rest), num(r"OpenSSH ssh -tt\s+median\s+([\d.]+)", rest),
         "time", l0, l1),
    ]


def listing(a):
    out, l0, l1, _ = run([os.path.join(BUILD, "bench", "bench_fs_list"), "5"])
    ours = num(r"ours \(tunnel, listing \+ link STATs \+ sort\):\s+([\d.]+)", out)
    theirs = num(r"'ls -l' \(with connect\):\s+([\d.]+)", out) - num(r"'pwd' \(connect only\):\s+([\d.]+)", out)
    return [("listing 10,000 entries (OpenSSH net of connect)", "ms", ours, theirs, "time", l0, l1)]


def transfers(a):
    out, l0, l1, _ = run([os.path.join(BUILD, "bench", "bench_transfer_bench"), str(a.mib), "3",
                          str(a.small)], timeout=7200)
    rows = []
    for name in ("upload %d MiB" % a.mib, "download %d MiB" % a.mib,
                 "upload tree of %d x 4 KiB" % a.small, "download tree of %d x 4 KiB" % a.small):
        m = re.search(r"^%s: median ours ([\d.]+) s, sftp via gateway ([\d.]+) s, sftp direct ([\d.]+) s"
                      % re.escape(name), out, re.M)
        if not m:
            raise SystemExit("no figure for %s in:\n%s" % (name, out))
        rows.append((name + " (OpenSSH sftp through the same gateway)", "s", float(m.group(1)),
                     float(m.group(2)), "time", l0, l1))
        rows.append((name + " (OpenSSH sftp direct)", "s", float(m.group(1)), float(m.group(3)),
                     "time", l0, l1))
    return rows


def memory(a):
    app = os.path.join(BUILD, "src", "shell", "quorvel-desktop-automated")
    env = dict(os.environ, QUORVEL_LAB_GATEWAY=os.path.join(BUILD, "tools", "lab", "quorvel-lab-gateway"))
    out, l0, l1, _ = run(["xvfb-run", "-a", "-s", "-screen 0 1400x900x24", "dbus-run-session", "--",
                          "/usr/bin/python3", os.path.join(ROOT, "bench", "memory.py"), "--app", app,
                          "--out", os.path.join(BUILD, "memory")], env=env)
    idle = num(r"^idle\s+\d+ s\s+([\d.]+) MB", out)
    terms = num(r"^4 terms\s+\d+ s\s+([\d.]+) MB", out)
    peak = num(r"peak during the 1 GiB download: ([\d.]+) MB", out)
    return [("memory, idle at the device list", "MB PSS", idle, None, "mem", l0, l1),
            ("memory, 4 terminals open", "MB PSS", terms, None, "mem", l0, l1),
            ("memory, during a 1 GiB download", "MB PSS", peak, None, "mem", l0, l1)]


def ratio(ours, theirs, direction):
    if theirs is None:
        return "", "(no OpenSSH counterpart)"
    if direction == "speed":
        return "%.2f" % (ours / theirs), "ours / OpenSSH speed, higher is better"
    return "%.2f" % (ours / theirs), "ours / OpenSSH time, lower is better"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--mib", type=int, default=1024)
    ap.add_argument("--small", type=int, default=10000)
    ap.add_argument("--no-build", action="store_true")
    ap.add_argument("--markdown", action="store_true", help="the table as Markdown")
    ap.add_argument("--only", help="comma-separated: connect,terminal,listing,transfers,memory")
    a = ap.parse_args()
    if a.runs < 3 or a.runs % 2 == 0:
        ap.error("--runs must be odd and at least 3 (a true median)")
    if not a.no_build:
        build()
    programs = [connect, terminal, listing, transfers, memory]
    if a.only:
        programs = [p for p in programs if p.__name__ in a.only.split(",")]
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    results = {}
    for r in range(a.runs):
        order = programs if r % 2 == 0 else list(reversed(programs))
        for p in order:
            print("run %d: %s (load %s)" % (r + 1, p.__name__, load()), file=sys.stderr, flush=True)
            for name, unit, ours, theirs, direction, l0, l1 in p(a):
                results.setdefault(name, []).append((unit, ours, theirs, direction, l0, l1))

    head = ("figure", "unit", "ours", "OpenSSH", "ratio", "direction", "load (1/5/15 min) per run")
    table = []
    for name, runs in results.items():
        unit, _, _, direction = runs[0][:4]
        ours = statistics.median(x[1] for x in runs)
        theirs = None if runs[0][2] is None else statistics.median(x[2] for x in runs)
        r, d = ratio(ours, theirs, direction)
        loads = "; ".join(x[4] for x in runs)
        table.append((name, unit, "%.2f" % ours, "" if theirs is None else "%.2f" % theirs, r, d, loads))
    print("benchmark report, %s, %d runs, medians; load average at the start %s, at the end %s"
          % (started, a.runs, results and list(results.values())[0][0][4], load()))
    if a.markdown:
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for row in table:
            print("| " + " | ".join(row) + " |")
    else:
        widths = [max(len(str(x[i])) for x in [head] + table) for i in range(len(head))]
        for row in [head] + table:
            print("  ".join(str(c).ljust(w) for c, w in zip(row, widths)).rstrip())


if __name__ == "__main__":
    main()
