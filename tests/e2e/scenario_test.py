#!/usr/bin/python3
"""A person's whole session in the real window: the portal address, the sign-in, the device
list, terminals on a lab device, the device that still wants its password changed, sign-out.
A screenshot of every step goes to --out."""

import argparse
import hashlib
import os
import secrets
import shutil
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import Harness  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402


def sha256(path):
    d = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            d.update(block)
    return d.hexdigest()


def files(h, step):
    """The files tab of the device "mac", whose home folder is this machine's: everything
    happens in a folder of the test's own there."""
    work_name = "quorvel-e2e-" + secrets.token_hex(4)
    work = os.path.join(os.path.expanduser("~"), work_name)
    os.mkdir(work)
    try:
        step("files: home folder")
        h.click(".tab", "文件")
        h.wait("the home listing", lambda: work_name in h.file_names(), 30)
        h.screenshot("files-home")
        h.open_row(work_name)
        h.find(".files .crumbs a", work_name)
        h.find(".files p", "空文件夹")

        step("files: new folder")
        h.click(".files .toolbar button", "新建文件夹")
        box = h.find(".files form.banner input")
        box.send_keys("新文件夹 e2e")
        h.click(".files form.banner button", "创建")
        h.wait("the new folder", lambda: h.file_names() == ["新文件夹 e2e"])
        assert os.path.isdir(os.path.join(work, "新文件夹 e2e"))
        h.screenshot("files-new-folder")

        step("files: upload")
        local = os.path.join(h.home, "up")
        os.mkdir(local)
        payload = os.path.join(local, "payload.bin")
        with open(payload, "wb") as f:
            f.write(os.urandom(6 * 1024 * 1024 + 123))
        h.answer([payload])
        h.click(".files .toolbar button", "上传文件")
        h.wait("the upload to finish",
               lambda: any(r[0].startswith("完成") for r in h.transfer_rows()), 60)
        h.wait("the uploaded file in the list", lambda: "payload.bin" in h.file_names())
        assert sha256(os.path.join(work, "payload.bin")) == sha256(payload)
        h.screenshot("files-uploaded")

        step("files: download")
        down = os.path.join(h.home, "down")
        os.mkdir(down)
        h.file_row("payload.bin").click()
        h.answer(down)
        h.click(".files .toolbar button", "下载")
        h.wait("the download to finish",
               lambda: sum(r[0].startswith("完成") for r in h.transfer_rows()) == 2, 60)
        assert os.listdir(down) == ["payload.bin"], os.listdir(down)
        assert sha256(os.path.join(down, "payload.bin")) == sha256(payload)
        h.screenshot("files-downloaded")

        step("files: delete")
        h.file_row("新文件夹 e2e").click()
        h.answer(False)  # the question answered "取消" first
        h.click(".files .toolbar button", "删除")
        h.wait("the question", lambda: [a for a in h.asked() if a["dialog"] == "message"])
        question = [a for a in h.asked() if a["dialog"] == "message"][-1]["args"]
        assert question["message"].startswith("删除“新文件夹 e2e”？"), question
        assert question["okLabel"] == "删除", question
        time.sleep(0.5)
        assert os.path.isdir(os.path.join(work, "新文件夹 e2e")), "deleted without a yes"
        h.answer(True)
        h.click(".files .toolbar button", "删除")
        h.wait("the folder to go", lambda: h.file_names() == ["payload.bin"])
        assert sorted(os.listdir(work)) == ["payload.bin"], os.listdir(work)
        h.screenshot("files-deleted")

        step("files: cancel a large transfer")
        # A download, whose partial file must not stay behind.
        with open(os.path.join(work, "big.bin"), "wb") as f:
            f.truncate(8 << 30)  # 8 GiB, sparse: read fast, sent in full
        h.click(".files .toolbar button[title='刷新']")
        h.file_row("big.bin").click()
        h.answer(down)
        h.click(".files .toolbar button", "下载")
        # Cancelled as soon as its row is running: bytes flow fast on loopback, and the list is
        # drawn anew with every progress event, so the button is found and pressed in one go.
        def press_cancel():
            button = h.js(
                "return [...document.querySelectorAll('.files .transfer')]"
                "  .filter((t) => t.offsetParent !== null && t.textContent.includes('big.bin'))"
                "  .flatMap((t) => [...t.querySelectorAll('button.link')])"
                "  .find((b) => b.textContent === '取消') ?? null;")
            if button is None:
                return False
            button.click()
            return True
        h.wait("the large download under way", press_cancel, 30)
        h.wait("the cancelled row", lambda: any(r[0] == "已取消" for r in h.transfer_rows()), 30)
        h.wait("no partial file", lambda: os.listdir(down) == ["payload.bin"], 10)
        h.screenshot("files-cancelled")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def scenario(h):
    steps = []

    def step(name):
        steps.append((name, time.monotonic()))
        print("step:", name, flush=True)

    step("start screen, portal address, sign in")
    h.sign_in(shots=True)
    with open(h.opened) as f:
        assert "/authorize-app?" in f.read(), "the sign-in did not open the authorize page"
    # The application tunes its own web engine through its environment; a browser it opens (which
    # may embed the same engine) must not start with those settings.
    with open(h.browser_env) as f:
        leaked = f.read()
    assert not leaked, "the browser started with the application's engine settings: " + leaked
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

    step("event batches are fetched once, from one address")
    # The page fetches each batch of events from our own scheme, named in a request header; a
    # second fetch of the same batch finds nothing, so the shell keeps no batch the page has
    # taken. Every batch comes from the same address: the engine keeps each address a document
    # loaded from until the document goes, so one address per batch grows the web process.
    h.js("window.__batches = [];"
         "window.__open = XMLHttpRequest.prototype.open;"
         "window.__header = XMLHttpRequest.prototype.setRequestHeader;"
         "XMLHttpRequest.prototype.open = function (method, url, ...rest) {"
         "  window.__batches.push([String(url), null]);"
         "  return window.__open.call(this, method, url, ...rest);"
         "};"
         "XMLHttpRequest.prototype.setRequestHeader = function (name, value) {"
         "  window.__batches[window.__batches.length - 1][1] = [name, value];"
         "  return window.__header.call(this, name, value);"
         "};")
    h.run("echo third-$((3*3))", "third-9")
    batches = h.js("XMLHttpRequest.prototype.open = window.__open;"
                   "XMLHttpRequest.prototype.setRequestHeader = window.__header;"
                   "return window.__batches;")
    assert len(batches) > 1 and all(b[0].startswith("quorvel://localhost/") for b in batches), batches
    addresses = {b[0] for b in batches}
    assert len(addresses) == 1, "%d batches from %d addresses" % (len(batches), len(addresses))
    assert all(b[1] for b in batches) and len({b[1][1] for b in batches}) == len(batches), batches
    for headers in (dict([batches[-1][1]]), {}):
        again = h.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0], {headers: arguments[1]}).then("
            "    (r) => r.text().then((t) => done('served ' + t.slice(0, 80))),"
            "    () => done('refused'));", batches[-1][0], headers)
        assert again == "refused", (headers, again)

    files(h, step)

    step("password-change device")
    h.click(".devices li", "LAB-pwchange")
    h.wait("the password-change notice",
           lambda: "password has expired" in h.terminal_text(), 30)
    h.click(".tab", "文件")
    h.find(".files .card h3", "请先修改初始密码", limit=30)
    h.screenshot("password-change-card")
    # Re-checked before the change: still the card, with the reason.
    h.click(".files button", "我已修改，重试")
    h.find(".files .card .error", "仍需修改密码")
    # The password was changed on the device: the re-check opens the home folder, and a new
    # terminal gets a shell.
    open(h.lab["pwchange_flag"], "w").close()
    home = os.path.expanduser("~")
    # Other tests make and remove folders in this home while this one runs: the listing holds
    # every name that stood throughout.
    before = {n for n in os.listdir(home) if not n.startswith(".")}
    h.click(".files button", "我已修改，重试")
    h.find(".files .crumbs a", os.path.basename(home), limit=30)
    assert not h.visible(".files .card"), "the card stayed"

    def listed():
        now = {n for n in os.listdir(home) if not n.startswith(".")}
        names = set(h.file_names())
        return (before & now) <= names and (names or h.visible(".files p.muted"))
    h.wait("the home listing", listed)
    h.screenshot("password-changed-files")
    h.click(".tab", "终端 1")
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
