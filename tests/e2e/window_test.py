#!/usr/bin/python3
"""What only the real window shows: the breadcrumbs of a deep folder keep the current folder in
view, scrolling keys work in a folder too large to draw whole, and a middle click in the terminal
pastes what was last selected, not the clipboard (real pointer events, through xdotool), and a
button's tooltip goes with the button."""

import argparse
import os
import secrets
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import xshot  # noqa: E402
from harness import Failure, Harness  # noqa: E402
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402

LEVELS = ["第%d层-一个相当长的文件夹名称-%d" % (i, i) for i in range(1, 7)]
MANY = 1500  # more rows than the table draws whole


def open_folder(h, name):
    """Double-clicks the folder's row once the listing has settled, until its crumb shows."""
    for _ in range(3):
        h.wait("the listing to settle", lambda: not h.visible(".files .overlay"))
        h.open_row(name)
        try:
            return h.find(".files .crumbs a", name, limit=5)
        except Failure:
            pass
    raise Failure("the folder %s did not open" % name)


def crumbs(h, work_name, work):
    """Six levels deep, at the default width and the narrowest: the crumbs are cut on the left,
    the current folder's crumb stays in view (whole, or its end where the name alone is wider
    than the room), and the full path is their title."""
    os.makedirs(os.path.join(work, *LEVELS))
    h.click(".files .toolbar button", "⟳")
    for name in LEVELS:
        open_folder(h, name)
    h.find(".files p", "空文件夹")
    for width in (None, 860):
        if width:
            h.driver.set_window_size(width, 600)
            h.wait("the narrow window", lambda: h.js("return window.innerWidth;") <= width)
        shown = lambda: h.js(
            "const c = [...document.querySelectorAll('.files .crumbs')]"
            "  .find((e) => e.offsetParent !== null);"
            "const box = c.getBoundingClientRect();"
            "const last = [...c.querySelectorAll('a')].at(-1).getBoundingClientRect();"
            "const first = c.querySelector('a').getBoundingClientRect();"
            "// whole, or (a name wider than the room) its end in view, filling the crumbs\n"
            "const fills = last.left < box.left && last.right > box.left + box.width / 2;"
            "return {title: c.title, lastIn: last.right <= box.right + 0.5 &&"
            "        (last.left >= box.left - 0.5 || fills),"
            "        firstCut: first.left < box.left};")
        got = h.wait("the current folder's crumb in view", lambda: shown()["lastIn"] and shown())
        if not got["title"].endswith("/%s/%s" % (work_name, "/".join(LEVELS))):
            raise Failure("the crumbs' title is %r" % got["title"])
        if not got["firstCut"]:
            raise Failure("the crumbs fit at %s: the path is not long enough to test" % width)
        h.screenshot("crumbs-%s" % (width or "default"))
    h.driver.set_window_size(1180, 760)


def keyboard_scrolling(h, work):
    """End, Home, then PageDown in a folder of more rows than are drawn: each moves the table."""
    big = os.path.join(work, "many")
    os.mkdir(big)
    for i in range(MANY):
        open(os.path.join(big, "f%04d.txt" % i), "w").close()
    h.click(".files .toolbar button", "⟳")
    open_folder(h, "many")
    h.wait("the large listing", lambda: len(h.js(
        "return document.querySelector('.files .statusbar span')?.textContent ?? '';")) and
        h.js("return document.querySelector('.files .statusbar span').textContent;")
        .startswith("%d 项" % MANY), 30)
    top = lambda: h.js("return [...document.querySelectorAll('.files .table-wrap')]"
                       "  .find((e) => e.offsetParent !== null).scrollTop;")
    h.file_row("f0003.txt").click()
    for key, moved in [(Keys.END, lambda t: t > 1000), (Keys.HOME, lambda t: t == 0),
                       (Keys.PAGE_DOWN, lambda t: t > 0), (Keys.END, lambda t: t > 1000),
                       (Keys.PAGE_UP, lambda t: t > 0)]:
        # A key's scroll is animated: the next key goes once the table has come to rest.
        rest = []

        def at_rest():
            rest.append(top())
            time.sleep(0.2)
            return top() == rest[-1]
        h.wait("the table to come to rest", at_rest)
        before = top()
        ActionChains(h.driver).send_keys(key).perform()
        h.wait("the table to scroll on %r (from %s)" % (key, before),
               lambda: moved(top()) and top() != before)
    h.screenshot("many-scrolled")
    h.find(".files .toolbar button[title='上一级']").click()
    h.find(".files .crumbs a", os.path.basename(work))


# The screen position of `arguments[0]` in the visible terminal's output (not its command line).
_WORD_AT = (
    "const t = [...document.querySelectorAll('.term')].find((e) => e.offsetParent !== null);"
    "const key = Object.keys(t).find((k) => k.startsWith('__reactFiber$'));"
    "let term;"
    "for (let f = t[key]; f && !term; f = f.return)"
    "  for (let s = f.memoizedState; s && typeof s === 'object' && 'next' in s; s = s.next)"
    "    if (s.memoizedState?.current?._core) { term = s.memoizedState.current; break; }"
    "const b = term.buffer.active;"
    "const screen = t.querySelector('.xterm-screen').getBoundingClientRect();"
    "const w = screen.width / term.cols, hgt = screen.height / term.rows;"
    "for (let y = b.viewportY + term.rows - 1; y >= b.viewportY; y--) {"
    "  const line = b.getLine(y).translateToString(true), x = line.indexOf(arguments[0]);"
    "  if (x >= 0 && !line.includes('echo'))"
    "    return [screen.left + (x + 1.5) * w, screen.top + (y - b.viewportY + 0.5) * hgt];"
    "}"
    "return null;")


def middle_click_paste(h):
    """The first word is copied to the clipboard, the second only selected: a middle click
    pastes the second."""
    def xdotool(*args):
        subprocess.run(["xdotool"] + list(args), check=True, timeout=10)

    def select_word(word):
        r = h.driver.get_window_rect()
        x, y = h.wait("%s on the screen" % word, lambda: h.js(_WORD_AT, word))
        xdotool("mousemove", str(int(r["x"] + x)), str(int(r["y"] + y)))
        xdotool("click", "--repeat", "2", "--delay", "80", "1")

    h.run("echo CLIPWORD SELWORD", "SELWORD")
    select_word("CLIPWORD")
    xdotool("key", "ctrl+shift+c")
    select_word("SELWORD")
    xdotool("click", "2")
    h.wait("the selection pasted at the prompt",
           lambda: h.terminal_text().rstrip().splitlines()[-1].endswith("# SELWORD"))
    h.screenshot("middle-click-paste")
    h.type("\x15")  # Ctrl+U: an empty command line again


def xdotool(*args):
    subprocess.run(["xdotool"] + [str(a) for a in args], check=True, timeout=10)


def rect(h, element):
    """The element's (left, top, width, height) in the page."""
    return h.js("const b = arguments[0].getBoundingClientRect();"
                "return [b.left, b.top, b.width, b.height];", element)


def hover_until_tooltip(h, what, x, y, rest):
    """Rests the pointer at screen point (x, y) until a tooltip shows. The engine offers a
    tooltip when the element under the pointer changes; when the page changed under a resting
    pointer it can miss that, so after a while the pointer goes to `rest` (nothing titled) and
    comes back, as a person's hand would."""
    deadline = time.monotonic() + h.timeout
    while True:
        xdotool("mousemove", x - 4, y - 2)
        xdotool("mousemove", x, y)
        try:
            return h.wait(what, xshot.tooltips, 3)
        except Failure:
            if time.monotonic() > deadline:
                raise
        xdotool("mousemove", *rest)


def untitled_spot(h):
    """A screen point inside the terminal, where nothing has a title."""
    r = h.driver.get_window_rect()
    left, top, width, height = rect(h, h.visible(".device .xterm")[0])
    return int(r["x"] + left + width / 2), int(r["y"] + top + height / 2)


def tooltip_goes_with(h, name, button, press, gone):
    """The pointer rests on `button` until its tooltip shows; `press` takes the button away
    (`gone` says when) with the pointer still where it was: no tooltip stays on the screen,
    and nothing titled is under the pointer that could have one of its own."""
    r = h.driver.get_window_rect()
    left, top, width, height = rect(h, button)
    x, y = left + width / 2, top + height / 2
    # Where the button is drawn, above the tooltip (which shows below the pointer).
    spot = (int(r["x"] + left), int(r["y"] + top), int(width), int(height / 2) - 1)
    hover_until_tooltip(h, "the tooltip of %s" % name, int(r["x"] + x), int(r["y"] + y), untitled_spot(h))
    h.screenshot("%s-tooltip" % name)
    drawn = xshot.grab(spot)
    press(button)
    h.wait("%s to go" % name, gone)
    h.wait("%s to go from the screen" % name, lambda: xshot.grab(spot) != drawn)
    under = h.js("return document.elementFromPoint(arguments[0], arguments[1])"
                 "  ?.closest('[title]')?.title ?? null;", x, y)
    if under is not None:
        raise Failure("%r is under the pointer: the check proves nothing" % under)
    h.wait("no tooltip once %s has gone" % name, lambda: not xshot.tooltips())
    h.screenshot("%s-gone" % name)
    xdotool("mousemove", 1, int(r["y"] + r["height"]) - 2)  # out of the way of the next


def tooltips(h):
    """A terminal tab's close button and the device view's disconnect button, pressed by the
    pointer and through the automation session (whose clicks the window never sees)."""
    count = lambda: len(h.visible(".device .tab .x"))
    for way, press in [("pointer", lambda b: xdotool("click", "1")), ("session", lambda b: b.click())]:
        n = count()
        h.click(".tab.add")
        h.wait("a new terminal tab", lambda: count() == n + 1)
        h.wait("a prompt in the new tab", h.at_prompt, 30)
        tooltip_goes_with(h, "close-tab-by-" + way, h.visible(".device .tab .x")[-1], press,
                          lambda: count() == n)
    tooltip_goes_with(h, "disconnect-by-session", h.find(".device button.link", "断开"),
                      lambda b: b.click(), lambda: not h.visible(".device"))


def tooltip_of_the_next_tab(h):
    """A tab closed by the pointer brings the next tab's close button under it: the tooltip of
    the closed one goes, and a small motion shows the tooltip of the button now there (the
    same title on another element)."""
    count = lambda: len(h.visible(".device .tab .x"))
    n = count()
    for k in (1, 2):
        h.click(".tab.add")
        h.wait("new terminal tab %d" % k, lambda: count() == n + k)
        h.wait("a prompt in new tab %d" % k, h.at_prompt, 30)
    r = h.driver.get_window_rect()
    button = h.visible(".device .tab .x")[-2]
    left, top, width, height = rect(h, button)
    x, y = int(r["x"] + left + width / 2), int(r["y"] + top + height / 2)
    hover_until_tooltip(h, "the tooltip of the close button", x, y, untitled_spot(h))
    xdotool("click", "1")
    h.wait("the tab to close", lambda: count() == n + 1)
    h.wait("no tooltip once its button has gone", lambda: not xshot.tooltips())
    under = h.js("const e = document.elementFromPoint(arguments[0], arguments[1]);"
                 "return e && e.closest('.tab .x') === arguments[2];",
                 x - r["x"], y - r["y"], h.visible(".device .tab .x")[-1])
    if not under:
        raise Failure("the next tab's close button is not under the pointer: the check proves nothing")
    xdotool("mousemove", x + 1, y)
    h.wait("the tooltip of the close button now under the pointer", xshot.tooltips)
    h.screenshot("next-close-button-tooltip")
    xdotool("mousemove", 1, int(r["y"] + r["height"]) - 2)
    h.visible(".device .tab .x")[-1].click()
    h.wait("the tabs as they were", lambda: count() == n)
    h.wait("no tooltip at the end", lambda: not xshot.tooltips())


def files(h):
    work_name = "quorvel-e2e-" + secrets.token_hex(4)
    work = os.path.join(os.path.expanduser("~"), work_name)
    os.mkdir(work)
    try:
        h.click(".tab", "文件")
        h.wait("the home listing", lambda: work_name in h.file_names(), 30)
        open_folder(h, work_name)
        keyboard_scrolling(h, work)
        crumbs(h, work_name, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--out", required=True)
    a = ap.parse_args()
    h = Harness(a.app, a.out)
    try:
        h.sign_in()
        h.open_terminal()
        middle_click_paste(h)
        files(h)
        tooltip_of_the_next_tab(h)
        tooltips(h)
    finally:
        h.close()
    print("window: all checks passed; screenshots in %s" % a.out)


if __name__ == "__main__":
    main()
