#!/usr/bin/env bash
# SSH channel throughput over a 50 ms link: our session (build/bench/bench_link_channel)
# against OpenSSH's ssh, both to the same sshd in a namespace of bench/link50ms.sh.
#
#   bench/ssh_link.sh [--mib N] [--pairs N] [--rtt MS] [--build DIR] [--name NAME] [--window BYTES]
#
# Per round and direction one transfer of N MiB (default 256) on an exec channel: download
# "cat FILE", upload "cat > /dev/null". Rounds alternate ours, OpenSSH, OpenSSH, ours (ABBA,
# --pairs times, default 2). Cipher chacha20-poly1305@openssh.com for both (the first one
# our client offers). Our figure is timed from the exec request to the channel's close; for
# OpenSSH the whole `ssh` run is timed and its connect time (median of `ssh … true`, measured
# in the same run) is taken off. A ping runs across the link during every transfer: its
# round trip is printed beside each figure, with the load average. --name names the link's
# namespaces (see bench/link50ms.sh), so that runs beside each other keep apart. --window: our
# download's channel gets a receive window of BYTES (a terminal's, say) in place of the wide one
# of transfers; OpenSSH keeps its own. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

mib=256
pairs=2
rtt=50
build=$root/build
name=""
window=""
while [ $# -gt 0 ]; do
  case $1 in
    --mib) mib=$2; shift 2 ;;
    --pairs) pairs=$2; shift 2 ;;
    --rtt) rtt=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --name) name=$2; shift 2 ;;
    --window) window=$2; shift 2 ;;
    *) echo "usage: $0 [--mib N] [--pairs N] [--rtt MS] [--build DIR] [--name NAME] [--window BYTES]" >&2; exit 2 ;;
  esac
done

if [ -z "${LINK_CLIENT_NS:-}" ]; then
  exec "$here/link50ms.sh" run --rtt "$rtt" ${name:+--name "$name"} -- \
    "$0" --mib "$mib" --pairs "$pairs" --rtt "$rtt" --build "$build" ${window:+--window "$window"}
fi

ours=$build/bench/bench_link_channel
[ -x "$ours" ] || { echo "ssh_link: build $ours first (cmake --build build)" >&2; exit 1; }

tmp=$(mktemp -d /tmp/quorvel-ssh-link.XXXXXX)
sshd_pid=""
cleanup() {
  if [ -n "$sshd_pid" ]; then kill "$sshd_pid" 2>/dev/null || true; wait "$sshd_pid" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

user=$(id -un)
port=2222
cli() { ip netns exec "$LINK_CLIENT_NS" "$@"; }

# The server: host key, user CA, sshd on the server side of the link.
ssh-keygen -q -t ed25519 -N "" -f "$tmp/host" -C host
ssh-keygen -q -t ed25519 -N "" -f "$tmp/ca" -C ca
cat >"$tmp/sshd_config" <<CFG
Port $port
ListenAddress $LINK_SERVER_IP
HostKey $tmp/host
TrustedUserCAKeys $tmp/ca.pub
AuthorizedKeysFile none
PasswordAuthentication no
KbdInteractiveAuthentication no
PermitRootLogin prohibit-password
UsePAM no
StrictModes no
PidFile $tmp/sshd.pid
LogLevel ERROR
CFG
ip netns exec "$LINK_SERVER_NS" /usr/sbin/sshd -D -e -f "$tmp/sshd_config" 2>"$tmp/sshd.log" &
sshd_pid=$!
for _ in $(seq 1 50); do
  if cli bash -c "exec 3<>/dev/tcp/$LINK_SERVER_IP/$port" 2>/dev/null; then break; fi
  sleep 0.2
done
host_line=$(cat "$tmp/host.pub")

# OpenSSH's client key and certificate from the same CA.
ssh-keygen -q -t ed25519 -N "" -f "$tmp/client" -C client
ssh-keygen -q -s "$tmp/ca" -I bench -n "$user" -V -1m:+1h "$tmp/client.pub"
ssh_cmd=(ssh -F /dev/null -p "$port" -i "$tmp/client" -o "CertificateFile=$tmp/client-cert.pub"
  -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o BatchMode=yes -o LogLevel=ERROR
  -c chacha20-poly1305@openssh.com "$user@$LINK_SERVER_IP")

bytes=$((mib * 1024 * 1024))
payload=$tmp/payload
head -c "$bytes" /dev/urandom >"$payload"

now() { date +%s.%N; }
calc() { awk "BEGIN { printf \"%.6f\", $* }"; }

# Runs "$@" with a ping across the link beside it; prints "<seconds> <rtt avg> <rtt max>".
with_ping() {
  # Started straight (not through a function), so that $! is ping itself.
  ip netns exec "$LINK_CLIENT_NS" ping -i 0.2 -q "$LINK_SERVER_IP" >"$tmp/ping" 2>&1 &
  local ping_pid=$! t0 t1
  t0=$(now)
  "$@"
  t1=$(now)
  kill -INT "$ping_pid" 2>/dev/null || true
  wait "$ping_pid" 2>/dev/null || true
  local stats
  stats=$(sed -n 's|.*= [0-9.]*/\([0-9.]*\)/\([0-9.]*\)/.*|\1 \2|p' "$tmp/ping")
  echo "$(calc "$t1 - $t0") ${stats:-? ?}"
}

ssh_setup=$(for _ in 1 2 3 4 5; do
  t0=$(now); cli "${ssh_cmd[@]}" true; t1=$(now); calc "$t1 - $t0"; echo
done | sort -n | sed -n 3p)

ours_run() {  # direction
  local arg=$payload
  [ "$1" = up ] && arg=$bytes
  local extra=()
  [ "$1" = down ] && [ -n "$window" ] && extra=("$window")
  cli "$ours" "$LINK_SERVER_IP" "$port" "$user" "$tmp/ca" "$host_line" "$1" "$arg" "${extra[@]}" >"$tmp/ours.out"
}
openssh_run() {
  if [ "$1" = down ]; then
    cli "${ssh_cmd[@]}" "cat '$payload'" >/dev/null
  else
    cli "${ssh_cmd[@]}" "cat > /dev/null" <"$payload"
  fi
}

results=$tmp/results
: >"$results"
printf '%-8s %-5s %9s %9s %14s %s\n' who dir MB/s seconds "rtt avg/max ms" "load average (1 5 15 min)"
order=()
for _ in $(seq 1 "$pairs"); do order+=(ours openssh openssh ours); done
for who in "${order[@]}"; do
  for dir in down up; do
    read -r secs rtt_avg rtt_max < <(with_ping "${who}_run" "$dir")
    if [ "$who" = ours ]; then
      read -r _ _ secs _ <"$tmp/ours.out"
    else
      secs=$(calc "$secs - $ssh_setup")
    fi
    rate=$(calc "$bytes / $secs / 1000000")
    load=$(cut -d' ' -f1-3 /proc/loadavg)
    printf '%-8s %-5s %9.2f %9.3f %14s %s\n' "$who" "$dir" "$rate" "$secs" "$rtt_avg/$rtt_max" "$load"
    echo "$who $dir $rate" >>"$results"
  done
done

median() { sort -n | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
echo
echo "link: ${LINK_RTT_MS} ms round trip set; OpenSSH connect time taken off: ${ssh_setup} s; ${mib} MiB per transfer"
for dir in down up; do
  o=$(awk -v d="$dir" '$1=="ours" && $2==d {print $3}' "$results" | median)
  s=$(awk -v d="$dir" '$1=="openssh" && $2==d {print $3}' "$results" | median)
  ratio=$(calc "$o / $s")
  name=download; [ "$dir" = up ] && name=upload
  printf '%-8s median ours %.2f MB/s, OpenSSH %.2f MB/s: ours/OpenSSH = %.2f (above 1: ours is faster)\n' \
    "$name" "$o" "$s" "$ratio"
done
