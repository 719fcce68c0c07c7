#!/usr/bin/env bash
# Requests per second and p99 latency of the HTTP frame with wrk, 1 and 64 connections: GET /api/health, a
# validated POST through every router middleware, and a bare route without middleware on the same server (read the
# figures as ratios). Then the real gateway's start-to-healthy time and its idle resident memory.
# Run after scripts/build: bench/http_frame.sh [seconds per run, default 5]
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
secs=${1:-5}
work=$(mktemp -d)
trap 'kill $server_pid $gateway_pid 2>/dev/null || true; rm -rf "$work"' EXIT
server_pid= gateway_pid=

"$build_dir/bench/http_frame_server" >"$work/server.out" 2>/dev/null &
server_pid=$!
for _ in $(seq 100); do grep -q '^port=' "$work/server.out" 2>/dev/null && break; sleep 0.05; done
port=$(sed -n 's/^port=//p' "$work/server.out")
base="http://127.0.0.1:$port"

cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"channelId":"6f1c2b9e-4d3a-4c5b-9e8f-0a1b2c3d4e5f","text":"hello there","priority":3}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Owner-Id"] = "0b7c1d2e-3f40-4152-8a6b-7c8d9e0f1a2b"
LUA

run() {  # name connections url [script]
  local name=$1 conns=$2 url=$3 script=${4:-}
  local threads=$(( conns < 4 ? conns : 4 ))
  local out
  out=$(wrk -t"$threads" -c"$conns" -d"${secs}s" --latency ${script:+-s "$script"} "$url")
  local rps p99 non2xx
  rps=$(awk '/^Requests\/sec/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  non2xx=$(awk '/Non-2xx/ {print $NF}' <<<"$out")
  printf '%-34s %4s conn  %12s req/s  p99 %9s%s\n' "$name" "$conns" "$rps" "$p99" "${non2xx:+  (non-2xx: $non2xx)}"
}

for conns in 1 64; do
  run "GET /bare (no middleware)" "$conns" "$base/bare"
  run "GET /api/health (public)" "$conns" "$base/api/health"
  run "POST /api/bench/notes (all mw)" "$conns" "$base/api/bench/notes" "$work/post.lua"
done
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=

# Start to healthy: from the spawn to the first 200 of GET /api/health, on a fresh data directory.
gwport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
start=$(date +%s%N)
env -i TOLM_DATA_DIR="$work/data" CHANNEL_PORT="$gwport" "$build_dir/gateway/tolm-gateway" 2>/dev/null &
gateway_pid=$!
until curl -sf -o /dev/null "http://127.0.0.1:$gwport/api/health"; do sleep 0.002; done
end=$(date +%s%N)
printf 'tolm-gateway start to healthy (fresh database): %d ms\n' $(( (end - start) / 1000000 ))
sleep 2
printf 'tolm-gateway idle RSS: %s\n' "$(awk '/VmRSS/ {print $2, $3}' /proc/$gateway_pid/status)"
