"""The real desktop application under WebDriver, against the device lab and the test portal.

`Harness` starts, in order: the device lab with its portal (tests/fixtures/lab/lab.py), a
Secret Service of its own (gnome-keyring on the session bus the test runs in), a stand-in
browser that only follows the portal's approving authorize page back to the application, the
application built for automation with a private configuration folder, and WebKitWebDriver
attached to it. Everything it started is stopped by PID in `close()`.

Run the test under its own X server and session bus, as ctest does:
    xvfb-run -a dbus-run-session -- /usr/bin/python3 tests/e2e/scenario_test.py --app ... --out ...
"""

import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import xshot
from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.webkitgtk.options import Options

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
LAB = os.path.join(ROOT, "tests", "fixtures", "lab", "lab.py")
WEBDRIVER = "/usr/bin/WebKitWebDriver"
APP_NAME = "quorvel-desktop"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def wait_port(port, limit, alive=lambda: True):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if not alive():
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class Failure(AssertionError):
    pass


class Harness:
    def __init__(self, app, out, timeout=15.0, app_env=None):
        self.app_path = app
        self.app_env = app_env or {}
        self.out = out
        self.timeout = timeout
        self.procs = []
        self.shot = 0
        self.driver = None
        os.makedirs(out, exist_ok=True)
        for name in os.listdir(out):
            if name.endswith(".png"):
                os.remove(os.path.join(out, name))
        self.home = tempfile.mkdtemp(prefix="quorvel-e2e-")
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    # --- start and stop ------------------------------------------------------------------------

    def _spawn(self, cmd, **kw):
        p = subprocess.Popen(cmd, **kw)
        self.procs.append(p)
        return p

    def _start(self):
        self.lab_proc = self._spawn([sys.executable, LAB], stdin=subprocess.PIPE,
                                    stdout=subprocess.PIPE, text=True)
        line = self.lab_proc.stdout.readline()
        if not line:
            raise Failure("the device lab did not start")
        self.lab = json.loads(line)
        self.portal = "http://127.0.0.1:%d" % self.lab["portal"]["port"]

        config = os.path.join(self.home, "config")
        data = os.path.join(self.home, "data")
        os.makedirs(os.path.join(data, "applications"))
        os.makedirs(config)
        self.env = dict(os.environ, XDG_CONFIG_HOME=config, XDG_DATA_HOME=data,
                        XDG_CACHE_HOME=os.path.join(self.home, "cache"))
        for var in ("WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"):
            self.env.pop(var, None)

        # The keyring of this run, unlocked, on the test's session bus.
        keyring = subprocess.run(["gnome-keyring-daemon", "--unlock", "--components=secrets"],
                                 input=b"pw", env=self.env, capture_output=True, timeout=20)
        for line in keyring.stdout.decode().splitlines():
            if line.startswith("GNOME_KEYRING_CONTROL="):
                self.env["GNOME_KEYRING_CONTROL"] = line.split("=", 1)[1]
        for line in keyring.stdout.decode().splitlines():
            if "_PID=" in line:
                self.keyring_pid = int(line.split("=", 1)[1])

        # The stand-in browser: fetches the address it is given and follows the redirects, which
        # the test portal's authorize page answers with the approval at once.
        self.opened = os.path.join(self.home, "opened.txt")
        # The web-engine variables the browser started with.
        self.browser_env = os.path.join(self.home, "browser-env.txt")
        browser = os.path.join(self.home, "browser.sh")
        with open(browser, "w") as f:
            f.write("#!/bin/sh\necho \"$1\" >> '%s'\n"
                    "env | grep -E '^(WEBKIT|JSC)_' | grep -v '^WEBKIT_INSPECTOR' >> '%s'\n"
                    "exec curl -sS -L -o /dev/null --max-time 30 \"$1\"\n"
                    % (self.opened, self.browser_env))
        os.chmod(browser, 0o755)
        with open(os.path.join(data, "applications", "e2e-browser.desktop"), "w") as f:
            f.write("[Desktop Entry]\nType=Application\nName=e2e browser\nExec=%s %%u\n"
                    "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n" % browser)
        with open(os.path.join(config, "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\n"
                    "x-scheme-handler/https=e2e-browser.desktop\n")

        # Answers for the application's own dialogs (the test build takes them from here).
        self.dialogs = os.path.join(self.home, "dialogs.jsonl")
        open(self.dialogs, "w").close()
        self.env["QUORVEL_AUTOMATION_DIALOGS"] = self.dialogs

        self.start_app()

    def start_app(self):
        """Starts the application and attaches a WebDriver session to its view."""
        inspector = free_port()
        env = dict(self.env, WEBKIT_INSPECTOR_SERVER="127.0.0.1:%d" % inspector, **self.app_env)
        self.app_log = open(os.path.join(self.out, "app.log"), "ab")
        self.app = self._spawn([self.app_path], env=env, stdout=self.app_log,
                               stderr=subprocess.STDOUT)
        if not wait_port(inspector, 20, lambda: self.app.poll() is None):
            raise Failure("the application opened no automation port (exit %s)" % self.app.poll())
        port = free_port()
        self.webdriver = self._spawn([WEBDRIVER, "--port=%d" % port,
                                      "--target=127.0.0.1:%d" % inspector],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_port(port, 10, lambda: self.webdriver.poll() is None):
            raise Failure("WebKitWebDriver did not start")
        options = Options()
        options.set_capability("browserName", APP_NAME)
        # A session request to an application that never answers hangs: bound it.
        result = {}

        def connect():
            try:
                result["driver"] = webdriver.Remote("http://127.0.0.1:%d" % port, options=options)
            except Exception as e:  # reported below
                result["error"] = e

        t = threading.Thread(target=connect, daemon=True)
        t.start()
        t.join(30)
        if "driver" not in result:
            raise Failure("no WebDriver session: %s" % result.get("error", "timed out"))
        self.driver = result["driver"]
        self.driver.set_script_timeout(30)

    def stop_app(self):
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:
                pass
            self.driver = None
        for p in (getattr(self, "app", None), getattr(self, "webdriver", None)):
            if p is not None and p.poll() is None:
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()

    def close(self):
        self.stop_app()
        lab = getattr(self, "lab_proc", None)
        if lab is not None and lab.poll() is None:
            lab.stdin.close()
            try:
                lab.wait(10)
            except subprocess.TimeoutExpired:
                lab.kill()
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
        if getattr(self, "keyring_pid", None):
            try:
                os.kill(self.keyring_pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        shutil.rmtree(self.home, ignore_errors=True)

    # --- the page ------------------------------------------------------------------------------

    def screenshot(self, name):
        self.shot += 1
        path = os.path.join(self.out, "%02d-%s.png" % (self.shot, name))
        r = self.driver.get_window_rect()
        xshot.screenshot(path, (r["x"], r["y"], r["width"], r["height"]))
        return path

    def wait(self, what, f, limit=None):
        """Polls `f` until it returns something true; fails with `what` after the limit."""
        end = time.monotonic() + (limit or self.timeout)
        last = None
        while True:
            try:
                v = f()
                if v:
                    return v
            except (StaleElementReferenceException, WebDriverException) as e:
                last = e
            if time.monotonic() > end:
                self.screenshot("failed")
                raise Failure("timed out waiting for %s%s" % (what, " (%s)" % last if last else ""))
            time.sleep(0.05)

    def visible(self, css):
        return [e for e in self.driver.find_elements(By.CSS_SELECTOR, css) if e.is_displayed()]

    def find(self, css, text=None, limit=None):
        """The first displayed element matching `css` (and containing `text`)."""
        def look():
            for e in self.visible(css):
                if text is None or text in e.text:
                    return e
            return None
        return self.wait("%s%s" % (css, " with %r" % text if text else ""), look, limit)

    def click(self, css, text=None):
        self.find(css, text).click()

    def text_of(self, css):
        return "\n".join(e.text for e in self.visible(css))

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def invoke(self, cmd, args=None):
        """A command through the page's own bridge: its {"ok": ...} or {"err": ...} answer."""
        reply = self.driver.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "window.webkit.messageHandlers.quorvel.postMessage("
            "  {cmd: arguments[0], args: arguments[1]}).then("
            "  (v) => done(v), (e) => done(JSON.stringify({err: String(e)})));", cmd, args or {})
        return json.loads(reply) if isinstance(reply, str) else reply

    # --- the terminal --------------------------------------------------------------------------

    def terminal_text(self):
        """The visible terminal's screen, one line per row, trailing blanks removed. The
        emulator may draw through WebGL, which leaves no text in the document: the rows are read
        from the emulator's own buffer, found through the pane's React refs."""
        return self.js(
            "const t = [...document.querySelectorAll('.term')]"
            "  .find((e) => e.offsetParent !== null);"
            "if (!t) return '';"
            "const host = t.querySelector('.xterm') ?? t;"
            "const key = Object.keys(host).find((k) => k.startsWith('__reactFiber$'))"
            "  ?? Object.keys(t).find((k) => k.startsWith('__reactFiber$'));"
            "for (let f = host[key] ?? t[key]; f; f = f.return) {"
            "  for (let h = f.memoizedState; h && typeof h === 'object' && 'next' in h;"
            "       h = h.next) {"
            "    const term = h.memoizedState?.current;"
            "    if (!term?.buffer?.active) continue;"
            "    const b = term.buffer.active, out = [];"
            "    for (let y = b.viewportY; y < b.viewportY + term.rows; y++)"
            "      out.push((b.getLine(y)?.translateToString(true) ?? '').replace(/\\s+$/, ''));"
            "    return out.join('\\n');"
            "  }"
            "}"
            "return [...t.querySelectorAll('.xterm-rows > div')]"
            "  .map((r) => r.textContent.replace(/\\s+$/, '')).join('\\n');")

    def type(self, text):
        """Types into the visible terminal through real key events."""
        self.find(".term .xterm-screen").click()
        ActionChains(self.driver).send_keys(text.replace("\n", Keys.ENTER)).perform()

    def wait_terminal(self, needle, limit=None):
        return self.wait("%r in the terminal" % needle,
                         lambda: needle in self.terminal_text(), limit)

    # --- the lab -------------------------------------------------------------------------------

    def portal_post(self, path, body):
        req = urllib.request.Request(self.portal + path, data=json.dumps(body).encode(),
                                     headers={"Content-Type": "application/json"}, method="POST")
        with urllib.request.urlopen(req, timeout=10) as r:
            data = r.read()
            return json.loads(data) if data else None

    # --- common steps --------------------------------------------------------------------------

    def sign_in(self, shots=False):
        """From the first start to the device list, through the page as a person does it."""
        self.find("button", "登录")
        if shots:
            self.screenshot("start-screen")
        self.click("a", "更改")
        box = self.find("form input")
        box.clear()
        box.send_keys(self.portal)
        self.click("button", "保存")
        self.find("p", "门户：" + self.portal)
        if shots:
            self.screenshot("sign-in-card")
        self.click("button", "登录")
        self.find(".devices li", "LAB-mac", limit=30)

    def at_prompt(self):
        return self.terminal_text().rstrip().endswith(("#", "$"))

    def open_terminal(self, lease="mac"):
        self.click(".devices li", "LAB-" + lease)
        self.wait("a prompt on " + lease, self.at_prompt, 30)

    def run(self, command, expect):
        """Types `command` into the visible terminal and waits for `expect` in its output."""
        self.type(command + "\n")
        self.wait_terminal(expect)

    def record_events(self, *names):
        """From now on the page keeps every event of `names` in window.__events."""
        self.js("window.__events = [];"
                "const names = arguments[0];"
                "window.addEventListener('quorvel-event', (e) => {"
                "  if (names.includes(e.detail.event)) window.__events.push(e.detail);"
                "});", list(names))

    def events(self):
        return self.js("return window.__events;")

    # --- dialogs and files ---------------------------------------------------------------------

    def answer(self, *answers):
        """The answers of the next dialogs, in order."""
        with open(self.dialogs, "a") as f:
            for a in answers:
                f.write(json.dumps(a) + "\n")

    def asked(self):
        """Every dialog shown so far: {"dialog": "open" | "message", "args": {...}}."""
        try:
            with open(self.dialogs + ".asked") as f:
                return [json.loads(line) for line in f if line.strip()]
        except FileNotFoundError:
            return []

    _ROWS = ("const f = [...document.querySelectorAll('.files')]"
             "  .find((e) => e.offsetParent !== null);"
             "const rows = f ? [...f.querySelectorAll('tbody tr')]"
             "  .filter((r) => r.cells.length === 3) : [];"
             "const name = (r) => { const c = r.cells[0];"
             "  const icon = c.querySelector('.icon')?.textContent ?? '';"
             "  return c.textContent.slice(icon.length).replace(/ ↪$/, '').trim(); };")

    def file_names(self):
        """The names in the visible file list, in order."""
        return self.js(self._ROWS + "return rows.map(name);")

    def file_row(self, name):
        return self.wait("the row of " + name, lambda: self.js(
            self._ROWS + "return rows.find((r) => name(r) === arguments[0])?.cells[0] ?? null;",
            name))

    def open_row(self, name):
        ActionChains(self.driver).double_click(self.file_row(name)).perform()

    def transfer_rows(self):
        """(status text, error text) of each row of the visible transfer list."""
        return self.js(
            "const f = [...document.querySelectorAll('.files')]"
            "  .find((e) => e.offsetParent !== null);"
            "if (!f) return [];"
            "return [...f.querySelectorAll('.transfer')].map((t) => ["
            "  t.querySelector('.row .muted')?.textContent ?? '',"
            "  t.querySelector('.error')?.textContent ?? '']);")
