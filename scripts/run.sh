#!/usr/bin/env bash
# Sets up, builds and starts the desktop application. When the configured portal cannot be
# reached, a local demo portal with demo machines is started and the application uses it (with
# its own configuration folder, so a real setting is left alone).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target quorvel-desktop quorvel-driver quorvel-lab-gateway

app=build/src/shell/quorvel-desktop
portal=$(printf '%s\n' '{"cmd":"portal"}' | build/quorvel-driver --keychain memory |
  python3 -c 'import json, sys; print(json.loads(sys.stdin.readline()).get("ok", ""))')

if [ -n "$portal" ] && curl -sS -o /dev/null --max-time 5 "$portal" 2>/dev/null; then
  exec "$app"
fi

echo "The portal ${portal:-(none)} cannot be reached: starting the local demo portal." >&2
coproc DEMO { exec /usr/bin/python3 tools/demo/demo.py; }
read -r description <&"${DEMO[0]}"
port=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["portal"]["port"])' "$description")

demo_config=$(mktemp -d -t quorvel-demo-XXXXXX)
mkdir -p "$demo_config/cloud.quorvel.desktop"
printf 'http://127.0.0.1:%s' "$port" > "$demo_config/cloud.quorvel.desktop/portal.txt"
echo "Demo portal: http://127.0.0.1:$port" >&2

status=0
XDG_CONFIG_HOME="$demo_config" "$app" || status=$?
exec {DEMO[1]}>&-   # the demo stops when its input closes
wait "$DEMO_PID" 2>/dev/null || true
rm -rf "$demo_config"
exit $status
