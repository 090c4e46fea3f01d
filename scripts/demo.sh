#!/usr/bin/env bash
# Installs what is missing for the demo, builds the programs, and runs the
# demo router under a temporary ROUTER_ROOT: creates the configuration
# database and drives it with cdbtool (write, read, dump, feed), then lets the
# agent hold two CWMP sessions with the test ACS around one reboot, and last
# runs the modem monitor against a simulated USB 3G modem.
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

echo
echo "== the modem monitor with a simulated USB 3G modem"
# A fake modem on two ptys (data and AT port) stands in for a USB stick;
# modemwatch initialises it, publishes its state and serves AT requests.
modem_root=$(mktemp -d /tmp/router-modem-XXXXXX)
modem_pid=""
mkdir -p "$modem_root/tmp" "$modem_root/var/run" "$modem_root/var/config" "$modem_root/var/config_0"
stop_modem_demo() {
    [ -n "$modem_pid" ] && kill -TERM "$modem_pid" 2>/dev/null || true
    rm -rf "$modem_root"
}
trap 'stop_agent_demo; stop_modem_demo; rm -rf "$ROUTER_ROOT"' EXIT
cat > "$modem_root/modem.json" <<'JSON'
{"vendor": "12d1", "product": "1001", "product_string": "HUAWEI Mobile", "family": "3gpp",
 "ports": {"ttyUSB0": "data", "ttyUSB2": "at"}, "model": "E1550", "csq": 20,
 "cops": {"name": "46692", "act": 2}, "creg": [0, 1], "cgreg": [0, 1]}
JSON
/usr/bin/python3 tests/fakemodem/fake_modem.py --root "$modem_root" --config "$modem_root/modem.json" \
    > "$modem_root/modem.out" 2>&1 &
modem_pid=$!
for _ in $(seq 100); do
    grep -q ready "$modem_root/modem.out" 2>/dev/null && break
    sleep 0.1
done
# USB port 0 holds a modem 12D1:1001 with its data and AT ttys, bound to 3G slot 1.
ROUTER_ROOT="$modem_root" "$cdbtool" -b >/dev/null <<EOT
op
id 80550040
wr 4817
id 80550050
wr 4097
id 80550060
wr 0
id 80550070
wr "ttyUSB0
id 80550080
wr "ttyUSB2
id 801e5010
wr 0
id 001e2240
wr 0
id 001e2250
wr 0
q
EOT
ROUTER_ROOT="$modem_root" build/modemwatch/modemwatch -i 0 > "$modem_root/modemwatch.out" 2>&1
for _ in $(seq 600); do
    [ -e "$modem_root/tmp/ntfyd_ready_0" ] && break
    sleep 0.1
done
[ -e "$modem_root/tmp/ntfyd_ready_0" ] || { echo "modemwatch did not get ready:"; cat "$modem_root/modemwatch.out"; exit 1; }
sleep 1
echo "modemwatch is ready; what it published (model, SIM status, operator, signal %, service type):"
for key in 801e0d01 801e3c01 801e1001 801e0e01 801e1301; do
    printf 'op\nid %s\nrd\nq\n' "$key" | ROUTER_ROOT="$modem_root" "$cdbtool" -b |
        /usr/bin/python3 -c '
import sys
lines = sys.stdin.read().splitlines()
for k, line in enumerate(lines):
    if line.startswith("read="):
        data = bytes(int(t, 16) for t in lines[k + 1].split()[:int(line[5:])])
        text = data.split(b"\0")[0]
        print("  key %s: %s" % (sys.argv[1], repr(text.decode()) if len(data) != 4 or text.isascii() and len(text) > 1
              else int.from_bytes(data, sys.byteorder, signed=True)))' "$key"
done
echo "an AT request through its socket /tmp/socket-s0, as another program sends it:"
ROUTER_ROOT="$modem_root" /usr/bin/python3 - <<'PY'
import os, socket, struct
root = os.environ["ROUTER_ROOT"]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(os.path.join(root, "tmp", "demo-client"))
s.settimeout(10)
req = struct.pack("=iiii32s128s", os.getpid(), 0, 0, 300000, b"/dev/ttyUSB2", b"AT+CSQ\r")
s.sendto(req, os.path.join(root, "tmp", "socket-s0"))
print("  AT+CSQ ->", repr(s.recv(8192).decode(errors="replace")))
PY
mw_pid=$(cat "$modem_root/var/run/modemwatch_0.pid")
kill -TERM "$mw_pid"
for _ in $(seq 100); do
    kill -0 "$mw_pid" 2>/dev/null || break
    sleep 0.1
done
echo "modemwatch stopped with SIGTERM; pid file left: $([ -e "$modem_root/var/run/modemwatch_0.pid" ] && echo yes || echo no)"
