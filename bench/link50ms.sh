#!/usr/bin/env bash
# A slow link between two network namespaces of our own, for benchmarks of long round trips.
#
#   bench/link50ms.sh run [--rtt MS] -- COMMAND [ARG...]
#       builds the link, runs COMMAND (in the original namespace) with the variables below in
#       its environment, and tears everything down when COMMAND ends (or on Ctrl-C).
#   bench/link50ms.sh up [--rtt MS] [--name NAME]     builds it and prints the variables
#   bench/link50ms.sh down [--name NAME]              tears down what `up` built
#
# Variables: LINK_CLIENT_NS, LINK_SERVER_NS (namespace names, for `ip netns exec`),
# LINK_CLIENT_IP, LINK_SERVER_IP, LINK_RTT_MS.
#
# Layout: client ns (veth) ── bridge ── tap ═ vde_switch ═ wirefilter ═ tap ── bridge ── (veth)
# server ns. The bridges, taps, vde_switch and wirefilter live in a third namespace; wirefilter
# delays each direction by half the round trip. The kernel here has no netem, hence vde.
# Tuning, without which the link drops frames or caps TCP: net.unix.max_dgram_qlen=4096 in every
# namespace of the link (vde's datagram sockets), larger default socket buffers for those
# sockets (net.core.[rw]mem_default, which exist only machine-wide: raised for the run and put
# back by `down`), tcp_[rw]mem up to 32 MiB in both end namespaces, MTU 1500 throughout.
# The addresses are from 198.18.0.0/15 (set aside for benchmarks) and exist only inside these
# namespaces. Needs root, iproute2, vde-switch and vde-wirefilter (installed when missing).
set -euo pipefail

cmd=${1:-}
shift || true
rtt=50
name=qvl$$
while [ $# -gt 0 ]; do
  case $1 in
    --rtt) rtt=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done

state=/run/quorvel-link-$name
cli=$name-cli
srv=$name-srv
wire=$name-wire
cli_ip=198.18.50.1
srv_ip=198.18.50.2
sock_buf=4194304

need_tools() {
  [ "$(id -u)" -eq 0 ] || { echo "link50ms: needs root (network namespaces)" >&2; exit 1; }
  local missing=()
  command -v vde_switch >/dev/null || missing+=(vde-switch)
  command -v wirefilter >/dev/null || missing+=(vde-wirefilter)
  command -v ping >/dev/null || missing+=(iputils-ping)
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

down() {
  [ -d "$state" ] || return 0
  # Our own processes only, by the ids recorded at start.
  if [ -f "$state/wirefilter.pgid" ]; then kill -- "-$(cat "$state/wirefilter.pgid")" 2>/dev/null || true; fi
  if [ -f "$state/switch.pid" ]; then kill "$(cat "$state/switch.pid")" 2>/dev/null || true; fi
  for ns in "$cli" "$srv" "$wire"; do ip netns del "$ns" 2>/dev/null || true; done
  if [ -f "$state/core.saved" ]; then
    while read -r key value; do sysctl -qw "$key=$value" || true; done <"$state/core.saved"
  fi
  rm -rf "$state"
}

up() {
  need_tools
  [ ! -e "$state" ] || { echo "link50ms: $state exists (link $name already up?)" >&2; exit 1; }
  mkdir -p "$state"
  echo "$rtt" >"$state/rtt"
  for ns in "$cli" "$srv" "$wire"; do
    ip netns add "$ns"
    in_ns "$ns" ip link set lo up
    in_ns "$ns" sysctl -qw net.unix.max_dgram_qlen=4096
  done
  for ns in "$cli" "$srv"; do
    in_ns "$ns" sysctl -qw net.ipv4.tcp_wmem="4096 131072 33554432" net.ipv4.tcp_rmem="4096 131072 33554432"
  done
  # Machine-wide only: note the old values, raise them for vde's sockets, `down` puts them back.
  : >"$state/core.saved"
  for key in net.core.rmem_default net.core.wmem_default; do
    old=$(sysctl -n "$key")
    if [ "$old" -lt "$sock_buf" ]; then
      echo "$key $old" >>"$state/core.saved"
      sysctl -qw "$key=$sock_buf"
    fi
  done

  # End hosts: one veth each, the other end in the wire namespace.
  ip link add "$name-c" netns "$cli" type veth peer name vc netns "$wire"
  ip link add "$name-s" netns "$srv" type veth peer name vs netns "$wire"
  in_ns "$cli" ip link set "$name-c" name eth0
  in_ns "$srv" ip link set "$name-s" name eth0
  in_ns "$cli" ip addr add "$cli_ip/24" dev eth0
  in_ns "$srv" ip addr add "$srv_ip/24" dev eth0
  for ns in "$cli" "$srv"; do in_ns "$ns" ip link set eth0 mtu 1500 up; done
  # Static neighbours: no ARP through the delay.
  mac_c=$(in_ns "$cli" cat /sys/class/net/eth0/address)
  mac_s=$(in_ns "$srv" cat /sys/class/net/eth0/address)
  in_ns "$cli" ip neigh replace "$srv_ip" lladdr "$mac_s" dev eth0 nud permanent
  in_ns "$srv" ip neigh replace "$cli_ip" lladdr "$mac_c" dev eth0 nud permanent

  # The wire: bridge bc (client veth + tap A), bridge bs (server veth + tap B).
  in_ns "$wire" ip tuntap add tapa mode tap
  in_ns "$wire" ip tuntap add tapb mode tap
  in_ns "$wire" ip link add bc type bridge
  in_ns "$wire" ip link add bs type bridge
  for dev in vc tapa; do in_ns "$wire" ip link set "$dev" master bc; done
  for dev in vs tapb; do in_ns "$wire" ip link set "$dev" master bs; done
  for dev in vc vs tapa tapb bc bs; do in_ns "$wire" ip link set "$dev" mtu 1500 up; done

  local half=$(( (rtt + 1) / 2 ))
  in_ns "$wire" vde_switch --daemon --hub --tap tapa --sock "$state/switch" \
    --pidfile "$state/switch.pid" </dev/null >"$state/switch.log" 2>&1
  # wirefilter reads commands from its standard input: keep it open (and never use dpipe,
  # which damages packets). setsid makes it a process group of its own, ended by `down`.
  in_ns "$wire" setsid -f sh -c 'echo $$ >"$1/wirefilter.pgid"; sleep infinity | exec wirefilter -v "$1/switch:tap://tapb" -d "$2"' \
    sh "$state" "$half" </dev/null >"$state/wirefilter.log" 2>&1
  # Wait until frames pass.
  local i
  for i in $(seq 1 50); do
    if in_ns "$cli" ping -c 1 -W 1 -q "$srv_ip" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "link50ms: the link does not pass frames; see $state/*.log" >&2
  cat "$state"/*.log >&2 || true
  return 1
}

print_env() {
  echo "LINK_CLIENT_NS=$cli"
  echo "LINK_SERVER_NS=$srv"
  echo "LINK_CLIENT_IP=$cli_ip"
  echo "LINK_SERVER_IP=$srv_ip"
  echo "LINK_RTT_MS=$rtt"
}

case $cmd in
  up)
    trap 'down' ERR
    up
    trap - ERR
    print_env
    ;;
  down)
    down
    ;;
  run)
    [ $# -gt 0 ] || { echo "usage: $0 run [--rtt MS] -- COMMAND [ARG...]" >&2; exit 2; }
    trap 'down' EXIT
    trap 'exit 130' INT TERM
    up
    export LINK_CLIENT_NS=$cli LINK_SERVER_NS=$srv LINK_CLIENT_IP=$cli_ip LINK_SERVER_IP=$srv_ip LINK_RTT_MS=$rtt
    "$@"
    ;;
  *)
    echo "usage: $0 run [--rtt MS] -- COMMAND... | up [--rtt MS] [--name NAME] | down [--name NAME]" >&2
    exit 2
    ;;
esac
