#!/usr/bin/python3
"""A person's whole session in the real window: the portal address, the sign-in, the device
list, terminals on a lab device, the device that still wants its password changed, sign-out.
A screenshot of every step goes to --out."""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Harness  # noqa: E402


def scenario(h):
    steps = []

    def step(name):
        steps.append((name, time.monotonic()))
        print("step:", name, flush=True)

    step("start screen")
    # A fresh configuration starts at the sign-in card for the built-in portal.
    h.find("button", "登录")
    h.screenshot("start-screen")

    step("portal address")
    h.click("a", "更改")
    h.find("h2", "门户地址")
    box = h.find("form input")
    box.clear()
    box.send_keys(h.portal)
    h.click("button", "保存")
    h.find("p", "门户：" + h.portal)
    h.screenshot("sign-in-card")

    step("sign in")
    h.click("button", "登录")
    h.find(".devices li", "LAB-mac", limit=30)
    with open(h.opened) as f:
        assert "/authorize-app?" in f.read(), "the sign-in did not open the authorize page"
    h.screenshot("device-list")

    step("open device")
    h.click(".devices li", "LAB-mac")
    h.find(".tab.active", "终端 1")
    h.wait("a prompt", lambda: h.terminal_text().rstrip().endswith(("#", "$")), 30)
    # Printed by the shell, not echoed: only a command that ran shows the product.
    h.type("echo first-$((6*7))\n")
    h.wait_terminal("first-42")
    h.screenshot("terminal")

    step("second terminal")
    h.click(".tab.add")
    h.find(".tab.active", "终端 2")
    h.wait("a prompt in the second terminal",
           lambda: h.terminal_text().rstrip().endswith(("#", "$")), 30)
    assert "first-42" not in h.terminal_text()
    h.type("echo second-$((2+3))\n")
    h.wait_terminal("second-5")
    h.screenshot("second-terminal")
    h.click(".tab", "终端 1")
    h.wait_terminal("first-42")
    assert "second-5" not in h.terminal_text()

    step("password-change device")
    h.click(".devices li", "LAB-pwchange")
    h.wait("the password-change notice",
           lambda: "password has expired" in h.terminal_text(), 30)
    h.screenshot("password-change")
    # The password was changed on the device: a new attempt gets a shell.
    open(h.lab["pwchange_flag"], "w").close()
    h.click("button", "重新连接")
    h.wait("a prompt after the change",
           lambda: h.terminal_text().rstrip().endswith(("#", "$")), 30)
    h.type("echo changed-$((1+1))\n")
    h.wait_terminal("changed-2")
    h.screenshot("password-changed")

    step("sign out")
    h.click("button", "退出登录")
    h.find("button", "登录")
    h.screenshot("signed-out")
    step("end")
    for (name, t0), (_, t1) in zip(steps, steps[1:]):
        print("  %-24s %5.2f s" % (name, t1 - t0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    started = time.monotonic()
    h = Harness(a.app, a.out)
    try:
        scenario(h)
    finally:
        h.close()
    print("scenario passed in %.1f s; screenshots in %s" % (time.monotonic() - started, a.out))


if __name__ == "__main__":
    main()
