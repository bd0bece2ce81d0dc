#!/usr/bin/env bash
# Sets up, builds and runs every test: the page's tests, then the C++ tests (unit, device lab,
# desktop window smoke test) through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)
# The tests also build quorvel-desktop-automated, the same application open to WebDriver, for
# the end-to-end test; quorvel-desktop itself is built without automation either way.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEL_AUTOMATION=ON
cmake --build build -j"$jobs"

status=0
(cd ui && npm test) || status=1
# The lab tests start real sshd and gateway processes: keep parallelism moderate.
(cd build && ctest --output-on-failure --timeout 600 -j"$(( jobs < 8 ? jobs : 8 ))") || status=1
exit $status
