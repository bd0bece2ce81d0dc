#!/usr/bin/env bash
# Builds a newer OpenSSH server than Debian 12's (9.2, which knows no ML-KEM key exchange) for
# the device lab: upstream OpenSSH from Debian 13's openssh source package (its .orig tarball,
# checked against the .dsc; Debian's own patches are left out, as they need the autotools run
# anew), installed into .deps/openssh. The lab then starts a device "pq" that allows only
# mlkem768x25519-sha256 (tests/fixtures/lab/lab.py). Not part of scripts/test.sh: without it,
# the test of that device skips and says why. Does nothing when it is already built.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=1:10.0p1-7+deb13u4
ROOT=$PWD/.deps/openssh
PREFIX=$ROOT/install
STAMP=$PREFIX/.quorvel-version

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$VERSION" ] && [ -x "$PREFIX/sbin/sshd" ]; then
  echo "build-openssh: $PREFIX/sbin/sshd is there"
  exit 0
fi

scripts/fetch-debian-source.sh openssh "$VERSION" trixie "$ROOT" --skip-patches
rm -rf "$ROOT/obj" "$PREFIX"
mkdir -p "$ROOT/obj"
cd "$ROOT/obj"
# The privilege separation folder is Debian's, which the lab makes; no PAM, no Kerberos, no
# host keys made at install time (the lab makes its own).
"$ROOT/src/configure" --prefix="$PREFIX" --sysconfdir="$PREFIX/etc" --with-privsep-path=/run/sshd \
  --without-pam --without-kerberos5 --without-selinux --without-libedit --without-security-key-builtin \
  >"$ROOT/configure.log" 2>&1 || { tail -30 "$ROOT/configure.log" >&2; exit 1; }
make -j"${JOBS:-6}" >"$ROOT/make.log" 2>&1 || { tail -30 "$ROOT/make.log" >&2; exit 1; }
make install-nokeys >"$ROOT/install.log" 2>&1 || { tail -30 "$ROOT/install.log" >&2; exit 1; }
echo "$VERSION" >"$STAMP"
echo "build-openssh: $("$PREFIX/bin/ssh" -V 2>&1) in $PREFIX (sshd: $PREFIX/sbin/sshd)"
