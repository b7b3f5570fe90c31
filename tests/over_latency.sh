#!/bin/sh
# What a far client sees: runs the hostile-request table (the real binary)
# and the connection time limits (the in-process server) once more, in a
# network namespace of their own whose loopback holds every packet for 50 ms
# (netem). Every reply must still arrive whole and every limit still hold.
#   tests/over_latency.sh INTEGRATION_TESTS FRAME_TESTS
# Exits 77 (skipped), saying why, where no namespace or netem can be had.
set -eu
integration=$1
frame=$2
hostile='HostileRequestsTest.*'
limits='ConnectionLimitsTest.*:HostileHttpTest.*'

skip() {
  echo "over_latency: skipped: $*"
  exit 77
}

command -v tc >/dev/null 2>&1 || skip "tc is not installed (iproute2)"
command -v unshare >/dev/null 2>&1 || skip "unshare is not installed (util-linux)"
# A network namespace needs privilege; a user namespace gives it where the
# host allows them.
if unshare -n true 2>/dev/null; then
  ns='unshare -n'
elif unshare -rn true 2>/dev/null; then
  ns='unshare -rn'
else
  skip "no network namespace can be made here"
fi
$ns sh -c 'ip link set lo up && tc qdisc add dev lo root netem delay 50ms' 2>/dev/null ||
  skip "netem is not available (the sch_netem module)"

exec $ns sh -c '
  set -e
  ip link set lo up
  tc qdisc add dev lo root netem delay 50ms
  "$1" --gtest_filter="$2"
  "$3" --gtest_filter="$4"
' over_latency "$integration" "$hostile" "$frame" "$limits"
