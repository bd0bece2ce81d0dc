#!/usr/bin/env bash
# Fetches the libssh source package that the core is built on (Debian unstable's 0.12.2) into
# .deps/libssh, checks its files against the checksums of its .dsc and unpacks it with Debian's
# patches applied (scripts/fetch-debian-source.sh). Does nothing when the unpacked tree is
# already there.
set -euo pipefail
cd "$(dirname "$0")/.."
exec scripts/fetch-debian-source.sh libssh 0.12.2-1 unstable "$PWD/.deps/libssh"
