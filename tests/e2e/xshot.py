"""A PNG of a rectangle of the X screen (XGetImage through libX11), for screenshots that do not
go through the web view: the view renders without compositing, and WebKit's own snapshot of
such a view never answers under the driver."""

import ctypes
import ctypes.util
import os
import struct
import zlib

_x11 = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
_x11.XOpenDisplay.restype = ctypes.c_void_p
_x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
_x11.XDefaultRootWindow.restype = ctypes.c_ulong
_x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
_x11.XGetImage.restype = ctypes.c_void_p
_x11.XGetImage.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                           ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
_x11.XFree.argtypes = [ctypes.c_void_p]
_x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
_x11.XDisplayWidth.argtypes = [ctypes.c_void_p, ctypes.c_int]
_x11.XDisplayHeight.argtypes = [ctypes.c_void_p, ctypes.c_int]

ZPIXMAP = 2
ALL_PLANES = 0xFFFFFFFF


class _XImage(ctypes.Structure):
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int), ("xoffset", ctypes.c_int),
                ("format", ctypes.c_int), ("data", ctypes.c_void_p),
                ("byte_order", ctypes.c_int), ("bitmap_unit", ctypes.c_int),
                ("bitmap_bit_order", ctypes.c_int), ("bitmap_pad", ctypes.c_int),
                ("depth", ctypes.c_int), ("bytes_per_line", ctypes.c_int),
                ("bits_per_pixel", ctypes.c_int)]


def _png(width, height, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    raw = b"".join(b"\x00" + r for r in rows)
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))


def grab(rect=None):
    """(width, height, RGB rows) of the screen of $DISPLAY, or of rect = (x, y, width, height)."""
    d = _x11.XOpenDisplay(os.environ.get("DISPLAY", "").encode() or None)
    if not d:
        raise OSError("cannot open display %s" % os.environ.get("DISPLAY"))
    try:
        sw, sh = _x11.XDisplayWidth(d, 0), _x11.XDisplayHeight(d, 0)
        x, y, w, h = rect or (0, 0, sw, sh)
        x, y = max(0, x), max(0, y)
        w, h = min(w, sw - x), min(h, sh - y)
        p = _x11.XGetImage(d, _x11.XDefaultRootWindow(d), x, y, w, h, ALL_PLANES, ZPIXMAP)
        if not p:
            raise OSError("XGetImage failed")
        img = _XImage.from_address(p)
        if img.bits_per_pixel != 32:
            raise OSError("%d bits per pixel" % img.bits_per_pixel)
        data = ctypes.string_at(img.data, img.bytes_per_line * img.height)
        rows = []
        for r in range(img.height):
            line = data[r * img.bytes_per_line:r * img.bytes_per_line + 4 * img.width]
            rgb = bytearray(3 * img.width)
            rgb[0::3], rgb[1::3], rgb[2::3] = line[2::4], line[1::4], line[0::4]
            rows.append(bytes(rgb))
        width, height = img.width, img.height
        _x11.XFree(ctypes.c_void_p(img.data))
        _x11.XFree(ctypes.c_void_p(p))
        return width, height, rows
    finally:
        _x11.XCloseDisplay(d)


def screenshot(path, rect=None):
    """Writes the screen (or rect = (x, y, width, height) of it) of $DISPLAY to `path`."""
    width, height, rows = grab(rect)
    with open(path, "wb") as f:
        f.write(_png(width, height, rows))


_x11.XQueryTree.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                            ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_void_p),
                            ctypes.POINTER(ctypes.c_uint)]
_x11.XInternAtom.restype = ctypes.c_ulong
_x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
_x11.XGetWindowProperty.argtypes = [
    ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_long, ctypes.c_long, ctypes.c_int,
    ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_int),
    ctypes.POINTER(ctypes.c_ulong), ctypes.POINTER(ctypes.c_ulong),
    ctypes.POINTER(ctypes.c_void_p)]


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int), ("width", ctypes.c_int),
                ("height", ctypes.c_int), ("border_width", ctypes.c_int),
                ("depth", ctypes.c_int), ("visual", ctypes.c_void_p),
                ("root", ctypes.c_ulong), ("class_", ctypes.c_int),
                ("bit_gravity", ctypes.c_int), ("win_gravity", ctypes.c_int),
                ("backing_store", ctypes.c_int), ("backing_planes", ctypes.c_ulong),
                ("backing_pixel", ctypes.c_ulong), ("save_under", ctypes.c_int),
                ("colormap", ctypes.c_ulong), ("map_installed", ctypes.c_int),
                ("map_state", ctypes.c_int), ("all_event_masks", ctypes.c_long),
                ("your_event_mask", ctypes.c_long), ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


_x11.XGetWindowAttributes.argtypes = [ctypes.c_void_p, ctypes.c_ulong,
                                      ctypes.POINTER(_XWindowAttributes)]
IS_VIEWABLE = 2
XA_ATOM = 4


def tooltips():
    """The (x, y, width, height) of every tooltip window shown on $DISPLAY's screen: the mapped
    top-level windows whose window type is a tooltip."""
    d = _x11.XOpenDisplay(os.environ.get("DISPLAY", "").encode() or None)
    if not d:
        raise OSError("cannot open display %s" % os.environ.get("DISPLAY"))
    try:
        kind = _x11.XInternAtom(d, b"_NET_WM_WINDOW_TYPE", 0)
        tooltip = _x11.XInternAtom(d, b"_NET_WM_WINDOW_TYPE_TOOLTIP", 0)
        root, parent = ctypes.c_ulong(), ctypes.c_ulong()
        children, n = ctypes.c_void_p(), ctypes.c_uint()
        if not _x11.XQueryTree(d, _x11.XDefaultRootWindow(d), ctypes.byref(root),
                               ctypes.byref(parent), ctypes.byref(children), ctypes.byref(n)):
            raise OSError("XQueryTree failed")
        found = []
        ids = ctypes.cast(children, ctypes.POINTER(ctypes.c_ulong))
        for i in range(n.value):
            w = ids[i]
            a = _XWindowAttributes()
            if not _x11.XGetWindowAttributes(d, w, ctypes.byref(a)) or a.map_state != IS_VIEWABLE:
                continue
            actual, fmt = ctypes.c_ulong(), ctypes.c_int()
            count, after, prop = ctypes.c_ulong(), ctypes.c_ulong(), ctypes.c_void_p()
            if _x11.XGetWindowProperty(d, w, kind, 0, 16, 0, XA_ATOM, ctypes.byref(actual),
                                       ctypes.byref(fmt), ctypes.byref(count),
                                       ctypes.byref(after), ctypes.byref(prop)) == 0 and prop:
                atoms = ctypes.cast(prop, ctypes.POINTER(ctypes.c_ulong))
                if any(atoms[k] == tooltip for k in range(count.value)):
                    found.append((a.x, a.y, a.width, a.height))
                _x11.XFree(prop)
        if children:
            _x11.XFree(children)
        return found
    finally:
        _x11.XCloseDisplay(d)
