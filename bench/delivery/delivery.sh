#!/usr/bin/env bash
# One `webhook deliverPending` run over 50 due deliveries to a receiver that
# answers each after 100 ms: eight workers should finish in about
# 50 x 100 ms / 8 plus the program's start. Prints the wall time and the CPU
# time per delivery. Needs root (a private network namespace: the senders
# never call the loopback address) and the private database
# (eval "$(scripts/db start)").
# Usage: bench/delivery/delivery.sh [tavrion]
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
bin=${1:-$top/build/src/tavrion}
py=/usr/bin/python3
peers=$top/tests/webhook/peers
: "${TAVRION_DB_HOST:?start the private database first: eval \"\$(scripts/db start)\"}"
export TAVRION_DB_NAME=bench_delivery
mysql() { mariadb --no-defaults --protocol=tcp -h "$TAVRION_DB_HOST" -P "$TAVRION_DB_PORT" -u "$TAVRION_DB_USER" \
  --password="$TAVRION_DB_PASS" "$@"; }
mysql -e "DROP DATABASE IF EXISTS bench_delivery; CREATE DATABASE bench_delivery CHARACTER SET utf8mb4"
"$bin" db migrate >/dev/null 2>&1 || { echo "db migrate failed" >&2; exit 1; }
mysql bench_delivery -e "
  INSERT INTO webhooks (id, name, event_types, url) VALUES ('bench', 'bench', '[\"fleet_report\"]',
    'http://10.203.0.1:8080/sleep/100');
  INSERT INTO webhook_deliveries (id, webhook_id, channel, event_type, payload)
    SELECT CONCAT('d', seq), 'bench', 'http', 'fleet_report', '{\"event\":\"fleet_report\",\"params\":{\"online\":1}}'
    FROM seq_1_to_50;"

work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
"$py" "$peers/dbrelay.py" unix "$work/db.sock" "$TAVRION_DB_HOST" "$TAVRION_DB_PORT" >"$work/relay.out" &
for _ in $(seq 200); do grep -q ready "$work/relay.out" 2>/dev/null && break; sleep 0.05; done
unshare --net -- bash -s "$bin" "$peers" "$work" "$py" <<'RUN'
set -euo pipefail
bin=$1 peers=$2 work=$3 py=$4
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
ip link set lo up
ip addr add 10.203.0.1/32 dev lo
started() { for _ in $(seq 200); do grep -q ready "$1" 2>/dev/null && return 0; sleep 0.05; done; return 1; }
"$py" "$peers/dbrelay.py" tcp 127.0.0.1 3306 "$work/db.sock" >"$work/relay-in.out" & started "$work/relay-in.out"
"$py" "$peers/receiver.py" 10.203.0.1 8080 --log "$work/hook.log" >"$work/hook.out" & started "$work/hook.out"
export TAVRION_DB_HOST=127.0.0.1 TAVRION_DB_PORT=3306
/usr/bin/time -f "%e %U %S" -o "$work/time" "$bin" webhook deliverPending >"$work/out"
read -r wall user sys <"$work/time"
echo "webhook deliverPending: $(cat "$work/out")"
echo "requests received:      $(wc -l <"$work/hook.log")"
awk -v w="$wall" -v u="$user" -v s="$sys" 'BEGIN {
  printf "wall time:              %.2f s (ideal about 50 x 100 ms / 8 = 0.63 s plus start)\n", w
  printf "CPU per delivery:       %.2f ms (user %.2f s, system %.2f s)\n", (u + s) * 1000 / 50, u, s }'
RUN
