#!/bin/bash
# Handshakes per second measured by `openssl s_time` against the transport's TLS server
# (wqx_bench --serve-tls: wqx_accept, wqx_tls_accept, wqx_close) and against `openssl s_server`
# with the same certificate, asking for (not requiring) a client certificate as ours does, in
# the same run. Usage: bench/tls_s_time.sh [build/release] [seconds]
set -euo pipefail
build="${1:-build/release}"
secs="${2:-5}"
bench="$build/bench/wqx_bench"
[ -x "$bench" ] || { echo "no $bench: build the release preset's wqx_bench first" >&2; exit 1; }
dir="$(mktemp -d /tmp/tls_s_time.XXXXXX)"
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$dir"; }
trap cleanup EXIT
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$dir/server.key" \
  -out "$dir/server.pem" -subj /CN=mail.test -days 2 >/dev/null 2>&1
printf 'tls.smtp.certificate = %s\ntls.smtp.key = %s\n' "$dir/server.pem" "$dir/server.key" > "$dir/store.conf"
printf 'ORVE_CONFIG_STORE=%s\n' "$dir/store.conf" > "$dir/tailor"
port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ours=$(port)
ORVE_TAILOR="$dir/tailor" "$bench" --serve-tls "$ours" > "$dir/ours.log" 2>&1 &
pids+=($!)
theirs=$(port)
openssl s_server -quiet -verify 1 -accept "127.0.0.1:$theirs" -cert "$dir/server.pem" -key "$dir/server.key" \
  > "$dir/theirs.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  grep -q READY "$dir/ours.log" 2>/dev/null && break
  sleep 0.1
done
sleep 0.3
run() { openssl s_time -connect "127.0.0.1:$1" -new -time "$secs" -ciphersuites TLS_AES_128_GCM_SHA256 2>/dev/null \
  | awk '/connections in .* real seconds/ {print $1; exit}'; }
a=$(run "$ours")
b=$(run "$theirs")
echo "wqx_tls_accept: $a handshakes in $secs s"
echo "openssl s_server: $b handshakes in $secs s"
python3 -c "import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print(f'ratio: {a/b:.2f}')" "$a" "$b"
