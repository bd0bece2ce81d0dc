"""A window that answers each key press with a block of colour, for calibrating the on-screen
echo measurement of term_window.py against windows with none of our code in between:

    /usr/bin/python3 bench/echo_window.py gtk      # a GTK 3 label, a coloured block added per key
    /usr/bin/python3 bench/echo_window.py webkit   # a WebKitGTK 4.1 page, a span added on keydown

"r" draws red, any other key green, in the colours the terminal benchmark looks for. The window
is titled "echo-<kind>"; it prints "ready" once shown and runs until killed.
"""

import sys

import gi

gi.require_version("Gtk", "3.0")
from gi.repository import GLib, Gtk  # noqa: E402

CELL = 16

PAGE = """<!doctype html><html><body style="margin:0;background:#1e1e1e">
<div id="row" style="display:flex;height:%dpx"></div>
<script>
const row = document.getElementById("row");
addEventListener("keydown", (e) => {
  const s = document.createElement("span");
  s.style.cssText = "width:%dpx;height:%dpx;background:" + (e.key === "r" ? "#cc0000" : "#4e9a06");
  row.appendChild(s);
  e.preventDefault();
});
</script></body></html>""" % (CELL, CELL, CELL)


def gtk_window(win):
    # A label whose text grows by a block of background colour per key.
    blocks = []
    label = Gtk.Label(xalign=0, yalign=0)

    def key(_w, event):
        blocks.append("#cc0000" if event.string == "r" else "#4e9a06")
        label.set_markup("".join(f'<span font_family="monospace" background="{c}">  </span>'
                                 for c in blocks))
        return True

    win.connect("key-press-event", key)
    win.add(label)


def webkit_window(win):
    gi.require_version("WebKit2", "4.1")
    from gi.repository import WebKit2

    settings = WebKit2.Settings()
    # As the application's own view: no accelerated compositing.
    settings.set_hardware_acceleration_policy(WebKit2.HardwareAccelerationPolicy.NEVER)
    view = WebKit2.WebView.new_with_settings(settings)
    view.load_html(PAGE, "about:blank")

    def loaded(_v, event):
        if event == WebKit2.LoadEvent.FINISHED:
            view.grab_focus()

    view.connect("load-changed", loaded)
    win.add(view)


def main():
    kind = sys.argv[1]
    win = Gtk.Window(title="echo-" + kind)
    win.set_default_size(640, 120)
    win.connect("destroy", Gtk.main_quit)
    {"gtk": gtk_window, "webkit": webkit_window}[kind](win)
    win.show_all()
    GLib.timeout_add(1500, lambda: print("ready", flush=True) and False)
    Gtk.main()


if __name__ == "__main__":
    main()
