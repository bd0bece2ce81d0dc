#!/usr/bin/python3
"""Faults a person meets, in the real window: the portal failing in the ways a server fails,
and the device's SSH server dying under an open terminal."""

import argparse
import hashlib
import os
import secrets
import shutil
import signal
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Failure, Harness  # noqa: E402

DEVICES = "/api/v1/app/devices"


def descendants(pid):
    """Every process below `pid`, deepest first."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, IndexError, ValueError):
            continue
        children.setdefault(ppid, []).append(int(entry))
    out = []

    def walk(p):
        for c in children.get(p, []):
            walk(c)
            out.append(c)
    walk(pid)
    return out


def portal_failures(h):
    """Each failure of the device list shows its text; the list and the window stay usable."""
    cases = [
        ("500", {"status": 500}, "请求失败（HTTP 500）"),
        ("500 with message", {"status": 500, "json": {"message": "门户维护中"}}, "门户维护中"),
        ("malformed JSON", {"status": 200, "raw": "{\"devices\": [tru"},
         "error decoding response body"),
    ]
    for name, rule, text in cases:
        print("portal:", name, flush=True)
        h.portal_post("/_test/script", {"rules": [dict(rule, method="GET", path=DEVICES)]})
        h.click("button", "刷新")
        h.find(".error", text)
        assert h.find(".devices li", "LAB-mac"), "the list went away"
        h.screenshot("portal-" + name.replace(" ", "-"))
        h.click("button", "刷新")
        h.wait("the error to go", lambda: not h.visible(".error"))

    # A portal that does not answer: the request gives up after 20 s, and meanwhile the window
    # keeps working (a terminal opens and runs a command).
    print("portal: hanging", flush=True)
    h.portal_post("/_test/script", {"rules": [
        {"method": "GET", "path": DEVICES, "delay": 25, "status": 200, "json": []}]})
    started = time.monotonic()
    h.click("button", "刷新")
    h.open_terminal("mac")
    h.run("echo during-$((3*3))", "during-9")
    h.find(".error", "error sending request", limit=30)
    waited = time.monotonic() - started
    # Not before the 20 s; a client that waited longer would get the reply at 25 s and no error.
    assert waited > 18, "the hanging portal was given up after %.1f s" % waited
    h.screenshot("portal-hanging")
    h.click("button", "刷新")
    h.wait("the error to go", lambda: not h.visible(".error"))
    h.run("echo after-$((4*4))", "after-16")


def sshd_killed(h):
    """The device's SSH server dies under two open terminals: each ends with one "term-exit",
    and reconnecting gets a working shell again."""
    print("sshd killed", flush=True)
    h.click(".tab.add")
    h.find(".tab.active", "终端 2")
    h.wait("a prompt", h.at_prompt, 30)
    h.record_events("term-exit")
    with open(os.path.join(h.lab["dir"], "mac.pid")) as f:
        listener = int(f.read())
    victims = descendants(listener)
    assert victims, "no sshd session process"
    for pid in victims:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    h.find(".term-bar", "会话已结束", limit=20)
    time.sleep(1.5)  # room for a duplicate
    exits = h.events()
    ids = [e["payload"]["id"] for e in exits]
    assert len(ids) == 2 and len(set(ids)) == 2, "term-exit events: %r" % exits
    h.screenshot("sshd-killed")
    h.click("button", "重新连接")
    h.wait("a prompt after reconnecting", h.at_prompt, 30)
    h.run("echo back-$((5*5))", "back-25")
    h.click(".tab", "终端 1")
    h.find(".term-bar", "会话已结束")
    h.click("button", "重新连接")
    h.wait("a prompt after reconnecting", h.at_prompt, 30)
    h.run("echo back-$((6*6))", "back-36")
    h.screenshot("sshd-reconnected")


def tunnel_cut_mid_transfer(h):
    """The gateway's connections drop while a download runs: its row fails with the error text,
    one "transfer-done" comes, no partial file stays, and the next download works."""
    print("tunnel cut mid-transfer", flush=True)
    work_name = "quorvel-e2e-" + secrets.token_hex(4)
    work = os.path.join(os.path.expanduser("~"), work_name)
    os.mkdir(work)
    try:
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.truncate(8 << 30)  # sparse: read fast, sent in full
        small = os.urandom(3 * 1024 * 1024 + 7)
        with open(os.path.join(work, "small.bin"), "wb") as f:
            f.write(small)
        down = os.path.join(h.home, "down")
        os.mkdir(down)
        h.click(".tab", "文件")
        h.wait("the home listing", lambda: work_name in h.file_names(), 30)
        h.open_row(work_name)
        h.find(".files .crumbs a", work_name)
        h.record_events("transfer-done")
        h.file_row("big.bin").click()
        h.answer(down)
        h.click(".files .toolbar button", "下载")
        h.wait("bytes moving", lambda: any(
            "big.bin" not in r[0] and " / " in r[0] and not r[0].split("· ")[-1].startswith("0 B")
            for r in h.transfer_rows()), 30)
        urllib.request.urlopen(urllib.request.Request(
            "http://127.0.0.1:%d/cut" % h.lab["control"], data=b"", method="POST"),
            timeout=10).read()
        h.wait("the failed row", lambda: any(r[1] for r in h.transfer_rows()), 150)
        time.sleep(1)  # room for a duplicate
        done = [e for e in h.events() if e["event"] == "transfer-done"]
        assert len(done) == 1, "transfer-done events: %r" % done
        assert done[0]["payload"]["cancelled"] is False and done[0]["payload"]["error"], done
        assert os.listdir(down) == [], "left behind: %r" % os.listdir(down)
        h.screenshot("tunnel-cut")

        h.file_row("small.bin").click()
        h.answer(down)
        h.click(".files .toolbar button", "下载")
        h.wait("the next download", lambda: any(
            r[0].startswith("完成") for r in h.transfer_rows()), 60)
        assert os.listdir(down) == ["small.bin"], os.listdir(down)
        with open(os.path.join(down, "small.bin"), "rb") as f:
            assert hashlib.sha256(f.read()).digest() == hashlib.sha256(small).digest()
        h.screenshot("after-tunnel-cut")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    started = time.monotonic()
    h = Harness(a.app, a.out)
    try:
        h.sign_in()
        portal_failures(h)
        sshd_killed(h)
        tunnel_cut_mid_transfer(h)
    finally:
        h.close()
    print("faults passed in %.1f s; screenshots in %s" % (time.monotonic() - started, a.out))


if __name__ == "__main__":
    try:
        main()
    except Failure as e:
        print("FAILED:", e)
        sys.exit(1)
