#!/usr/bin/env bash
# Installs what is missing for the demo, builds the programs, and runs the
# demo router under a temporary ROUTER_ROOT: creates the configuration
# database and drives it with cdbtool (write, read, dump, feed), then lets the
# agent hold two CWMP sessions with the test ACS around one reboot.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
scripts/deps.sh demo
scripts/build.sh build -DROUTER_TESTS=OFF >/dev/null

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

echo "== CWMP sessions of the agent with the test ACS, and one reboot"
agent_root=$(mktemp -d /tmp/router-agent-XXXXXX)
acs_pid=""
init_pid=""
# The agent runs under the simulated router's init, which power-cycles the
# router when the device library reboots it. Stopping init stops the agent
# with SIGTERM (it closes its log and sockets and exits 0); the shell's own
# report of the job stays out of the transcript. Sets init_status.
init_status=0
stop_init() {
    init_status=0
    {
        kill -TERM "$init_pid"
        wait "$init_pid"
    } 2>/dev/null || init_status=$?
    init_pid=""
}
stop_agent_demo() {
    [ -z "$init_pid" ] || stop_init
    [ -n "$acs_pid" ] && kill -TERM "$acs_pid" 2>/dev/null || true
    rm -rf "$agent_root"
}
trap 'stop_agent_demo; rm -rf "$ROUTER_ROOT"' EXIT
conf="$agent_root/etc/Quillon/conf/"
mkdir -p "$conf" "$agent_root/etc/Quillon/diagnostics" "$agent_root/lib"
cp etc/param.xml etc/param_tr181.xml "$conf"
cp build/platform/board/libboard.so "$agent_root/lib/libboard.so"
cat > "$agent_root/acs-script.json" <<'JSON'
[[{"expect": "Inform", "events": ["0 BOOTSTRAP", "1 BOOT"]},
  {"respond": "InformResponse", "max_envelopes": 1},
  {"expect": "empty"},
  {"send": "GetRPCMethods"},
  {"expect": "GetRPCMethodsResponse"},
  {"send": "Reboot", "args": {"CommandKey": "demo-reboot"}},
  {"expect": "RebootResponse"},
  {"respond": 204},
  {"expect": "closing", "optional": true}],
 [{"expect": "Inform", "events": ["1 BOOT", ["M Reboot", "demo-reboot"]]},
  {"respond": "InformResponse", "max_envelopes": 1},
  {"expect": "empty"},
  {"respond": 204},
  {"expect": "closing", "optional": true}]]
JSON
/usr/bin/python3 tests/acs/acs.py --port 0 --script "$agent_root/acs-script.json" \
    --url-file "$agent_root/acs-url" --transcript "$agent_root/acs.json" --once --timeout 120 \
    > "$agent_root/acs.out" 2>&1 &
acs_pid=$!
for _ in $(seq 100); do
    [ -s "$agent_root/acs-url" ] && break
    sleep 0.1
done
acs_url=$(cat "$agent_root/acs-url")
echo "test ACS at $acs_url"
# The agent's database: the ACS URL, periodic informs once an hour, and no
# STUN (no STUN server runs in the demo).
ROUTER_ROOT="$agent_root" "$cdbtool" -b >/dev/null <<EOT
op
id 300005
wr "$acs_url
id 300020
wr 1@2
id 300021
wr 3600
id 300040
wr 0@2
q
EOT
/usr/bin/python3 platform/board/router_init.py --root "$agent_root" --logdir "$agent_root/init" -- \
    build/quillon/core/quillon -F "$conf" -M 1 -L 3 > "$agent_root/init.out" 2>&1 &
init_pid=$!
acs_status=0
wait "$acs_pid" || acs_status=$?
acs_pid=""
cat "$agent_root/acs.out"
stop_init
cat "$agent_root/init.out"
echo "router stopped with SIGTERM, exit status $init_status"
if [ "$acs_status" -ne 0 ]; then
    echo "the sessions did not go as scripted; the agent's log:"
    tail -n 40 "$conf/cpe.log" || true
    exit 1
fi
echo "two sessions ran: boot Inform, GetRPCMethods and Reboot; the router rebooted; its Inform carried"
echo "\"1 BOOT\" and \"M Reboot\" with the command key"
