#!/usr/bin/python3
"""Where the anonymous memory of the web process and the application sits at each sample of
`bench/memory.py --maps FILE`: in MB, the web process's inside the script engine's 64 GiB cage
(array buffer contents: the emulators' line buffers, decoded output), in executable mappings
(compiled script), in the C library's heap, and in the other anonymous mappings (the engine's
own allocator: script objects, strings, DOM); the application's in its anonymous mappings and in
the pages it wrote of its libraries (relocations).

    bench/maps_split.py FILE [--every N]
"""

import argparse
import json

CAGE = 64 << 30  # the cage: 64 GiB, aligned to its size, most of it one reservation


def split(vmas):
    cages = [(s & ~(CAGE - 1), (s & ~(CAGE - 1)) + CAGE) for s, e, *_ in vmas if e - s >= CAGE // 2]
    parts = {"cage": 0, "exec": 0, "heap": 0, "other": 0, "libraries": 0}
    for s, e, perms, path, _rss, anon, _pss in vmas:
        if path.startswith("/"):
            parts["libraries"] += anon
        elif path == "[heap]":
            parts["heap"] += anon
        elif path.startswith("["):
            continue  # stacks, vdso
        elif any(lo <= s and e <= hi for lo, hi in cages):
            parts["cage"] += anon
        elif "x" in perms:
            parts["exec"] += anon
        else:
            parts["other"] += anon
    return {k: v / 1024 for k, v in parts.items()}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("file")
    ap.add_argument("--every", type=int, default=1, help="print one sample in N")
    a = ap.parse_args()
    rows = {}
    for line in open(a.file):
        d = json.loads(line)
        rows.setdefault((d["label"], d["t"]), {})["web" if d["name"].startswith("WebKit") else "app"] = \
            split(d["vmas"])
    print("%-6s %6s | web: %6s %6s %6s %6s %6s | app: %6s %6s" % (
        "", "s", "total", "cage", "exec", "heap", "other", "anon", "libs"))
    for i, ((label, t), r) in enumerate(sorted(rows.items(), key=lambda kv: kv[0][1])):
        if i % a.every:
            continue
        w, p = r.get("web"), r.get("app")
        web = ("%6.1f %6.1f %6.1f %6.1f %6.1f" % (
            w["cage"] + w["exec"] + w["heap"] + w["other"], w["cage"], w["exec"], w["heap"], w["other"])
            if w else " " * 34)
        app = "%6.1f %6.1f" % (p["heap"] + p["other"] + p["cage"] + p["exec"], p["libraries"]) if p else ""
        print("%-6s %6.0f | web: %s | app: %s" % (label, t, web, app))


if __name__ == "__main__":
    main()
