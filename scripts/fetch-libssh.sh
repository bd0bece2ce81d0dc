#!/usr/bin/env bash
# Fetches the libssh source package that the core is built on (Debian 13's 0.11.5) into
# .deps/libssh, checks its files against the checksums of its .dsc and unpacks it with
# Debian's patches applied. apt runs on a private sources list, lists folder and cache inside
# .deps, so the machine's own apt configuration is neither read for sources nor changed.
# Does nothing when the unpacked tree is already there.
set -euo pipefail
cd "$(dirname "$0")/.."

VERSION=0.11.5-0+deb13u1
SUITE=trixie
ROOT=$PWD/.deps/libssh
SRC=$ROOT/src
STAMP=$SRC/.quorvel-source-version

if [ -f "$STAMP" ] && [ "$(cat "$STAMP")" = "$VERSION" ]; then
  exit 0
fi

# Debian 13's archive keys came to Debian 12 with a keyring update: make sure it is there.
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
cat >"$APT/sources.list" <<LIST
deb-src [signed-by=$keyring] http://deb.debian.org/debian $SUITE main
deb-src [signed-by=$keyring] http://deb.debian.org/debian $SUITE-updates main
deb-src [signed-by=$keyring] http://deb.debian.org/debian-security $SUITE-security main
LIST
opts=(
  -o "Dir::Etc::SourceList=$APT/sources.list"
  -o "Dir::Etc::SourceParts=$APT/parts"
  -o "Dir::State::Lists=$APT/lists"
  -o "Dir::Cache=$APT/cache"
  -o "APT::Sandbox::User=$(id -un)"
)
apt-get "${opts[@]}" -q update
(cd "$ROOT/download" && apt-get "${opts[@]}" -q source --download-only "libssh=$VERSION")

# Every file the .dsc names must be there with its SHA-256.
dsc=$ROOT/download/libssh_$VERSION.dsc
[ -f "$dsc" ] || { echo "fetch-libssh: $dsc is missing" >&2; exit 1; }
sums=$(awk '/^Checksums-Sha256:/ {on=1; next} /^[^ ]/ {on=0} on && NF == 3 {print $1 "  " $3}' "$dsc")
[ -n "$sums" ] || { echo "fetch-libssh: no SHA-256 checksums in $dsc" >&2; exit 1; }
(cd "$ROOT/download" && sha256sum --strict -c - <<<"$sums")

if ! dpkg-source --no-copy -x "$dsc" "$SRC" >"$ROOT/unpack.log" 2>&1; then
  cat "$ROOT/unpack.log" >&2
  exit 1
fi
echo "$VERSION" >"$STAMP"
rm -rf "$APT"
echo "fetch-libssh: libssh $VERSION unpacked in $SRC"
