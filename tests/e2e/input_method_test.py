#!/usr/bin/python3
"""The window keeps drawing whatever input method GTK would pick: under a Chinese locale (GTK's
XIM module) without an input-method server, with XIM asked for under a window manager, and with
an XIM server running, where typed keys reach the terminal and the screen; an input method with
a GTK module of its own is left in place."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xshot  # noqa: E402
from harness import Failure, Harness  # noqa: E402

IM_VARS = ("GTK_IM_MODULE", "XMODIFIERS", "LANG", "LC_ALL", "LC_CTYPE", "LANGUAGE", "LOCPATH")
SIMPLE_NOTE = "XIM stops the window drawing"


class ImHarness(Harness):
    """Starts signed-out at the lab's portal (no typing needed before the check), with the
    input-method variables of one case and no others."""

    def __init__(self, app, out, case_env):
        self.case_env = case_env
        super().__init__(app, out)

    def start_app(self):
        folder = os.path.join(self.env["XDG_CONFIG_HOME"], "cloud.quorvel.desktop")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "portal.txt"), "w") as f:
            f.write(self.portal + "\n")
        for var in IM_VARS:
            self.env.pop(var, None)
        self.env.update(self.case_env)
        super().start_app()


def chinese_locale():
    """zh_CN.UTF-8 compiled into a folder of the test's own (LOCPATH), from the system's
    locale sources."""
    folder = tempfile.mkdtemp(prefix="quorvel-locale-")
    subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(folder, "zh_CN.UTF-8")],
                   check=True, capture_output=True, timeout=120)
    return folder


def redraws(h, name):
    """Focuses the terminal, changes the page, and waits for the change on the X screen."""
    h.click("button", "登录")
    h.find(".devices li", "LAB-mac", limit=30)
    h.open_terminal()
    h.find(".term .xterm-screen").click()
    h.wait("the terminal to have the focus",
           lambda: h.js("return !!document.activeElement.closest('.term');"))
    r = h.driver.get_window_rect()
    spot = (r["x"] + 400, r["y"] + 300, 20, 20)
    before = os.path.join(h.out, "spot-before.png")
    xshot.screenshot(before, spot)
    h.js("const d = document.createElement('div'); d.className = 'e2e-mark';"
         "d.style.cssText = 'position:fixed;left:300px;top:200px;width:300px;height:200px;"
         "background:red;z-index:99'; document.body.appendChild(d);")
    now = os.path.join(h.out, "spot-now.png")

    def drawn():
        xshot.screenshot(now, spot)
        with open(before, "rb") as a, open(now, "rb") as b:
            return a.read() != b.read()
    h.wait("the window to draw the page's change (%s)" % name, drawn, 15)
    h.screenshot(name)
    h.js("document.querySelector('.e2e-mark').remove();")


def app_log(h):
    with open(os.path.join(h.out, "app.log"), "rb") as f:
        return f.read().decode(errors="replace")


def run_case(args, name, case_env, extra=None, simple=True, typing=False):
    print("case:", name, flush=True)
    procs = []
    try:
        for cmd in extra or []:
            procs.append(subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1 if procs else 0)
        h = ImHarness(args.app, os.path.join(args.out, name), case_env)
        try:
            redraws(h, name)
            took_simple = SIMPLE_NOTE in app_log(h)
            if took_simple != simple:
                raise Failure("%s: the simple input context was %s" %
                              (name, "chosen" if took_simple else "not chosen"))
            if typing:
                # Real key events through the X server and the input-method server.
                h.find(".term .xterm-screen").click()
                r = h.driver.get_window_rect()
                lines = (r["x"] + 230, r["y"] + 40, 600, 80)
                before = os.path.join(h.out, "lines-before.png")
                xshot.screenshot(before, lines)
                subprocess.run(["xdotool", "type", "--delay", "30", "echo im-$((6*7))"],
                               check=True, timeout=30)
                subprocess.run(["xdotool", "key", "Return"], check=True, timeout=10)
                h.wait_terminal("im-42")
                now = os.path.join(h.out, "lines-now.png")

                def typed_shown():
                    xshot.screenshot(now, lines)
                    with open(before, "rb") as a, open(now, "rb") as b:
                        return a.read() != b.read()
                h.wait("the typed line on the screen", typed_shown, 15)
                time.sleep(0.5)  # for the picture only: the line drawn whole
                h.screenshot("typed")
        finally:
            h.close()
    finally:
        for p in procs:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


CASES = {
    "zh-no-server": lambda zh: dict(case_env=zh),
    "xim-window-manager": lambda zh: dict(case_env={"LANG": "C", "GTK_IM_MODULE": "xim"},
                                          extra=[["twm"]]),
    # uim's XIM bridge, in its direct mode: keys pass through it unchanged.
    "zh-xim-server": lambda zh: dict(case_env=dict(zh, XMODIFIERS="@im=uim"),
                                     extra=[["uim-xim"]], typing=True),
    # One of GTK's own modules, standing in for those of ibus and fcitx: kept.
    "other-module": lambda zh: dict(case_env=dict(zh, GTK_IM_MODULE="ipa"), simple=False),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--case", help="one case, on the session bus this run was started on")
    ap.add_argument("--locale", help="the folder holding zh_CN.UTF-8")
    args = ap.parse_args()
    if args.case:
        zh = {"LANG": "zh_CN.UTF-8", "LOCPATH": args.locale}
        run_case(args, args.case, **CASES[args.case](zh))
        return
    # Each case with a session bus (and so a keyring) of its own.
    locale = chinese_locale()
    for name in CASES:
        subprocess.run(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                        "--app", args.app, "--out", args.out, "--case", name, "--locale", locale],
                       check=True, timeout=300)
    print("input methods: all cases passed", flush=True)


if __name__ == "__main__":
    main()
