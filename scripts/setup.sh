#!/usr/bin/env bash
# Installs everything the project needs on a fresh Debian 12 machine: the C++ toolchain and
# libraries, the icon renderer and the desktop-file and AppStream validators, the peers the tests
# run against (OpenSSH, Xvfb, a Secret Service), and the page's npm packages. Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl
  dpkg-dev file patch xz-utils debian-archive-keyring
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libcurl4-openssl-dev libssl-dev zlib1g-dev libicu-dev
  libbrotli-dev libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev
  libgtest-dev libgmock-dev
  openssh-server openssh-client openssh-sftp-server openssl e2fsprogs
  clang libclang-rt-14-dev
  python3 xvfb xauth x11-utils xdotool dbus dbus-x11 gnome-keyring libglib2.0-bin fonts-wqy-microhei
  fonts-dejavu-core
  librsvg2-bin libpng-dev desktop-file-utils appstream-util fonts-noto-color-emoji
  webkit2gtk-driver python3-selenium
  twm uim-xim locales
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  # A node that did not come from Debian (nvm, a tarball) is fine: keep it.
  if command -v node >/dev/null 2>&1; then
    filtered=()
    for p in "${missing[@]}"; do [ "$p" = nodejs ] || [ "$p" = npm ] || filtered+=("$p"); done
    missing=("${filtered[@]}")
  fi
fi
if [ "${#missing[@]}" -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# libssh is built from Debian's newer source package (scripts/fetch-libssh.sh).
scripts/fetch-libssh.sh

if [ -f ui/package-lock.json ]; then
  (cd ui && npm ci --no-audit --no-fund)
fi
