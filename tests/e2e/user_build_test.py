#!/usr/bin/python3
"""The executable a user starts gives a WebDriver nothing, even with the inspector variable set
in its environment: either no inspector port opens, or the session request is refused."""

import argparse
import os
import subprocess
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import APP_NAME, WEBDRIVER, free_port, wait_port  # noqa: E402

from selenium import webdriver  # noqa: E402
from selenium.webdriver.webkitgtk.options import Options  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    a = ap.parse_args()
    home = tempfile.mkdtemp(prefix="quorvel-e2e-user-")
    inspector = free_port()
    env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_DATA_HOME=home, XDG_CACHE_HOME=home,
               WEBKIT_INSPECTOR_SERVER="127.0.0.1:%d" % inspector)
    app = subprocess.Popen([a.app], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    procs = [app]
    verdict = None
    try:
        if not wait_port(inspector, 8, lambda: app.poll() is None):
            assert app.poll() is None, "the application ended (%s)" % app.returncode
            verdict = "no inspector port"
        else:
            port = free_port()
            procs.append(subprocess.Popen([WEBDRIVER, "--port=%d" % port,
                                           "--target=127.0.0.1:%d" % inspector],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            assert wait_port(port, 10), "WebKitWebDriver did not start"
            options = Options()
            options.set_capability("browserName", APP_NAME)
            result = {}

            def connect():
                try:
                    result["driver"] = webdriver.Remote("http://127.0.0.1:%d" % port,
                                                        options=options)
                except Exception as e:
                    result["error"] = e

            t = threading.Thread(target=connect, daemon=True)
            t.start()
            t.join(15)
            assert "driver" not in result, "the user's executable accepted a WebDriver session"
            verdict = "session refused (%s)" % str(result.get("error", "no answer")).splitlines()[0]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.wait()
    print("the user's executable is not automatable:", verdict)


if __name__ == "__main__":
    main()
