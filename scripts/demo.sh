#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demo router under a
# temporary ROUTER_ROOT: creates the configuration database and drives it
# with cdbtool (write, read, dump, feed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh
scripts/build.sh build >/dev/null

export ROUTER_ROOT=$(mktemp -d /tmp/router-demo-XXXXXX)
trap 'rm -rf "$ROUTER_ROOT"' EXIT
cdbtool=build/cdbtool/cdbtool
dump="$ROUTER_ROOT/demo.dump"
echo "ROUTER_ROOT=$ROUTER_ROOT"

echo "== write settings and status keys, read them back, dump"
"$cdbtool" -b <<EOT
op
#> ACS URL, periodic inform enable and interval
id 300005
wr "http://127.0.0.1:7547/acs
id 300020
wr 1@2
id 300021
wr 300
#> a status key: the agent's status text
id 80300110
wr "demo
id 300005
rd "http://127.0.0.1:7547/acs
id 300021
rd 300
dp $dump
dp
q
EOT

echo "== feed the dump into a fresh database and compare"
"$cdbtool" -b -r "$ROUTER_ROOT/copy" <<EOT
of 0x0280
op
fd $dump
dp $dump.copy
q
EOT
cmp "$dump" "$dump.copy" && echo "dump of the copy is identical"

echo "== stress test"
"$cdbtool" -s 7 -S 3
