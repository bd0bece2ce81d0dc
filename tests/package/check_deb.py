#!/usr/bin/env python3
"""Builds the .deb from the build tree with CPack, unpacks it into a scratch folder and checks
what a user would get: the package's name and fields, dependencies that cover every library
the executable links, exactly the expected files, and a desktop entry whose command, icon and
window class fit the files beside it."""
import argparse
import configparser
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET


def run(*cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw).stdout


failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
    return ok


def package_names(depends):
    """The package names of a Depends field, alternatives included, without versions."""
    names = set()
    for group in depends.split(","):
        for alt in group.split("|"):
            name = re.sub(r"\(.*?\)|:\S+", "", alt).strip()
            if name:
                names.add(name)
    return names


def owning_package(soname, ldconfig):
    """The installed Debian package that ships the library the dynamic linker finds."""
    m = re.search(r"^\s*" + re.escape(soname) + r" \([^)]*\) => (\S+)$", ldconfig, re.M)
    if not m:
        return None
    path = m.group(1)
    # With merged /usr the package may list the file under /lib or /usr/lib.
    candidates = [path, os.path.realpath(path)]
    for p in list(candidates):
        candidates.append(p[4:] if p.startswith("/usr/") else "/usr" + p)
    for p in candidates:
        r = subprocess.run(["dpkg-query", "-S", p], capture_output=True, text=True)
        if r.returncode == 0:
            return r.stdout.split(":")[0].strip()
    return None


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        return None
    return struct.unpack(">II", head[16:24])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cpack", default="cpack")
    ap.add_argument("--cpack-config", required=True)
    ap.add_argument("--scratch", required=True, help="parent folder of the scratch folder")
    ap.add_argument("--icon-32", required=True, help="the 32 px icon the window carries")
    ap.add_argument("--identifier", required=True)
    ap.add_argument("--product-name", required=True)
    ap.add_argument("--version", required=True)
    a = ap.parse_args()

    os.makedirs(a.scratch, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="deb-", dir=a.scratch)
    try:
        out = os.path.join(scratch, "out")
        r = subprocess.run([a.cpack, "-G", "DEB", "--config", a.cpack_config, "-B", out],
                           capture_output=True, text=True)
        if r.returncode != 0:
            print(r.stdout + r.stderr)
            return 1
        arch = run("dpkg", "--print-architecture").strip()
        name = f"quorvel-desktop_{a.version}_{arch}.deb"
        debs = sorted(f for f in os.listdir(out) if f.endswith(".deb"))
        if not check(debs == [name], f"packages built: {debs}, expected [{name}]"):
            return report()
        deb = os.path.join(out, name)

        fields = dict(
            (k, run("dpkg-deb", "-f", deb, k).strip())
            for k in ("Package", "Version", "Architecture", "Depends", "Maintainer"))
        check(fields["Package"] == "quorvel-desktop", f"Package: {fields['Package']}")
        check(fields["Version"] == a.version, f"Version: {fields['Version']}")
        check(fields["Architecture"] == arch, f"Architecture: {fields['Architecture']}")
        check(fields["Maintainer"] != "", "no Maintainer")

        root = os.path.join(scratch, "root")
        run("dpkg-deb", "-x", deb, root)
        found = set()
        for d, _, files in os.walk(root):
            for f in files:
                found.add(os.path.relpath(os.path.join(d, f), root))
        ident = a.identifier
        expected = {
            "usr/bin/quorvel-desktop",
            f"usr/share/applications/{ident}.desktop",
            f"usr/share/metainfo/{ident}.metainfo.xml",
        } | {f"usr/share/icons/hicolor/{s}x{s}/apps/{ident}.png" for s in (32, 128, 256)}
        check(found == expected,
              f"files: extra {sorted(found - expected)}, missing {sorted(expected - found)}")

        exe = os.path.join(root, "usr/bin/quorvel-desktop")
        if check(os.path.isfile(exe) and os.access(exe, os.X_OK), "executable missing or not +x"):
            # Every library the executable needs must come with a package it depends on.
            depends = package_names(fields["Depends"])
            check("ca-certificates" in depends, f"Depends lacks ca-certificates: {fields['Depends']}")
            ldconfig = run("ldconfig", "-p")
            needed = re.findall(r"\(NEEDED\).*\[(.+)\]", run("readelf", "-d", exe))
            check(needed, "the executable needs no library at all?")
            for soname in needed:
                pkg = owning_package(soname, ldconfig)
                check(pkg is not None and pkg in depends,
                      f"{soname} (from {pkg}) is not covered by Depends: {fields['Depends']}")

        for s in (32, 128, 256):
            icon = os.path.join(root, f"usr/share/icons/hicolor/{s}x{s}/apps/{ident}.png")
            if os.path.exists(icon):
                check(png_size(icon) == (s, s), f"{icon}: size {png_size(icon)}, expected {s}x{s}")
        icon32 = os.path.join(root, f"usr/share/icons/hicolor/32x32/apps/{ident}.png")
        if os.path.exists(icon32):
            with open(icon32, "rb") as f1, open(a.icon_32, "rb") as f2:
                check(f1.read() == f2.read(), "the 32 px theme icon is not the window's icon")

        entry_path = os.path.join(root, f"usr/share/applications/{ident}.desktop")
        if os.path.exists(entry_path):
            r = subprocess.run(["desktop-file-validate", entry_path], capture_output=True, text=True)
            check(r.returncode == 0 and not r.stdout.strip(),
                  f"desktop-file-validate: {r.stdout}{r.stderr}")
            cp = configparser.ConfigParser(interpolation=None)
            cp.optionxform = str
            cp.read(entry_path, encoding="utf-8")
            e = cp["Desktop Entry"]
            check(e.get("Type") == "Application", f"Type={e.get('Type')}")
            check(e.get("Name") == a.product_name, f"Name={e.get('Name')}")
            command = (e.get("Exec") or "").split()[0:1]
            check(command and os.path.isfile(os.path.join(root, "usr/bin", command[0])),
                  f"Exec={e.get('Exec')} does not name the packaged executable")
            check(e.get("Icon") == ident, f"Icon={e.get('Icon')}")
            check(e.get("StartupWMClass") == ident, f"StartupWMClass={e.get('StartupWMClass')}")
            check(e.get("Categories") == "Network;RemoteAccess;", f"Categories={e.get('Categories')}")
            check("MimeType" not in e, "the entry claims MIME types")

        meta_path = os.path.join(root, f"usr/share/metainfo/{ident}.metainfo.xml")
        if os.path.exists(meta_path):
            m = ET.parse(meta_path).getroot()
            check(m.findtext("id") == ident, f"metainfo id {m.findtext('id')}")
            check(m.findtext("launchable") == f"{ident}.desktop",
                  f"metainfo launchable {m.findtext('launchable')}")
            check(m.findtext("name") == a.product_name, f"metainfo name {m.findtext('name')}")
        return report()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def report():
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
