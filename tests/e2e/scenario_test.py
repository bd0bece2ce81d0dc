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

    step("start screen, portal address, sign in")
    h.sign_in(shots=True)
    with open(h.opened) as f:
        assert "/authorize-app?" in f.read(), "the sign-in did not open the authorize page"
    h.screenshot("device-list")

    step("open device")
    h.click(".devices li", "LAB-mac")
    h.find(".tab.active", "终端 1")
    h.wait("a prompt", h.at_prompt, 30)
    # Printed by the shell, not echoed: only a command that ran shows the product.
    h.run("echo first-$((6*7))", "first-42")
    h.screenshot("terminal")

    step("second terminal")
    h.click(".tab.add")
    h.find(".tab.active", "终端 2")
    h.wait("a prompt in the second terminal", h.at_prompt, 30)
    assert "first-42" not in h.terminal_text()
    h.run("echo second-$((2+3))", "second-5")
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
    h.wait("a prompt after the change", h.at_prompt, 30)
    h.run("echo changed-$((1+1))", "changed-2")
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
