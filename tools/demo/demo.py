#!/usr/bin/python3
"""A local demo portal with two demo machines on this computer, for trying the application
where no real portal is reachable. It is the device lab of the tests with only the demo leases:
"demo-mac" (an OpenSSH server on 127.0.0.1 that lets the current user in with a portal
certificate) and "demo-pwchange" (one that still demands its initial password change).

The first line on stdout is the lab's description (JSON, the portal's port under "portal").
Everything stops when standard input closes.
"""

import os
import sys

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "fixtures", "lab"))

import grant  # noqa: E402

grant.LEASES.clear()
grant.LEASES.update({"demo-mac": {}, "demo-pwchange": {"device": "pwchange"}})

import lab  # noqa: E402

lab.main()
