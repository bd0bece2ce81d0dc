#!/usr/bin/env bash
# Usage: scripts/fetch-debian-source.sh PACKAGE VERSION SUITE ROOT [--skip-patches]
#
# Fetches Debian's source package PACKAGE=VERSION from SUITE into ROOT/download, checks every
# file against the SHA-256 checksums of its .dsc and unpacks it in ROOT/src (with Debian's
# patches applied, unless --skip-patches). apt runs on a private sources list, lists folder and
# cache inside ROOT, so the machine's own apt configuration is neither read for sources nor
# changed. ROOT/src/.quorvel-source-version holds VERSION once the tree is complete; nothing is
# done when it already does.
set -euo pipefail

[ "$#" -ge 4 ] || { echo "usage: $0 PACKAGE VERSION SUITE ROOT [--skip-patches]" >&2; exit 2; }
PACKAGE=$1 VERSION=$2 SUITE=$3 ROOT=$4
UNPACK=()
if [ "${5:-}" = --skip-patches ]; then UNPACK=(--skip-patches); fi
SRC=$ROOT/src
STAMP=$SRC/.quorvel-source-version

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$VERSION" ]; then
  exit 0
fi

# Debian 13's archive keys (which also sign unstable) came to Debian 12 with a keyring update:
# make sure it is there.
if [ ! -e /usr/share/keyrings/debian-archive-trixie-automatic.gpg ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends debian-archive-keyring
fi

APT=$ROOT/apt
rm -rf "$APT" "$ROOT/download" "$SRC"
mkdir -p "$APT/parts" "$APT/lists/partial" "$APT/cache/archives/partial" "$ROOT/download"
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
{
  echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $SUITE main"
  # A stable release's fixes come through its updates and security suites; unstable has none.
  if [ "$SUITE" != unstable ] && [ "$SUITE" != sid ]; then
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian $SUITE-updates main"
    echo "deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $SUITE-security main"
  fi
} >"$APT/sources.list"
# The index's signature is checked as always; its expiry date is not: an exact version is
# fetched, and its files are checked against the signed index's checksums either way, so a
# mirror that serves a slightly older (still signed) index gives the same files.
opts=(
  -o "Acquire::Check-Valid-Until=false"
  -o "Dir::Etc::SourceList=$APT/sources.list"
  -o "Dir::Etc::SourceParts=$APT/parts"
  -o "Dir::State::Lists=$APT/lists"
  -o "Dir::Cache=$APT/cache"
  -o "APT::Sandbox::User=$(id -un)"
)
apt-get "${opts[@]}" -q update
(cd "$ROOT/download" && apt-get "${opts[@]}" -q source --download-only "$PACKAGE=$VERSION")

# Every file the .dsc names must be there with its SHA-256.
dsc=$ROOT/download/${PACKAGE}_${VERSION#*:}.dsc
[ -f "$dsc" ] || { echo "fetch-debian-source: $dsc is missing" >&2; exit 1; }
sums=$(awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF == 3 {print $1 "  " $3}' "$dsc")
[ -n "$sums" ] || { echo "fetch-debian-source: no SHA-256 checksums in $dsc" >&2; exit 1; }
(cd "$ROOT/download" && sha256sum --strict -c - <<<"$sums")

if ! dpkg-source --no-copy "${UNPACK[@]}" -x "$dsc" "$SRC" >"$ROOT/unpack.log" 2>&1; then
  cat "$ROOT/unpack.log" >&2
  exit 1
fi
echo "$VERSION" >"$STAMP"
rm -rf "$APT"
echo "fetch-debian-source: $PACKAGE $VERSION unpacked in $SRC"
