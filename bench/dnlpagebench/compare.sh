#!/bin/bash
# Compares the download page's setup-mode run with curl fetching the same
# chunks one after another plus md5sum of each, both against nginx on
# loopback. Usage: bench/dnlpagebench/compare.sh [BUILD_DIR] [CHUNKS] [CHUNK_MB] [ROUNDS]
# Output files are removed and written back to disk between runs so that no
# run pays for the previous one's writeback.
set -euo pipefail

BUILD=${1:-build}
CHUNKS=${2:-200}
CHUNK_MB=${3:-4}
ROUNDS=${4:-3}
BENCH=$(realpath "$BUILD/bench/dnlpagebench/dnlpagebench")
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
WORK=$(mktemp -d)
trap 'kill $(cat "$WORK/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/srv" "$WORK/out" "$WORK/nginx"
for i in $(seq -w 0 $((CHUNKS - 1))); do
  # ten components, their chunks numbered within each
  head -c $((CHUNK_MB * 1048576)) /dev/urandom > "$WORK/srv/c${i:0:2}_${i}.tgz"
done
(cd "$WORK/srv" && for f in *; do
   printf '%s %s %s\n' "$(md5sum < "$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"
 done) > "$WORK/listing"

PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/nginx.conf" <<CONF
daemon on;
master_process off;
pid $WORK/nginx.pid;
error_log $WORK/nginx/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx/body;
  proxy_temp_path $WORK/nginx/proxy;
  fastcgi_temp_path $WORK/nginx/fastcgi;
  uwsgi_temp_path $WORK/nginx/uwsgi;
  scgi_temp_path $WORK/nginx/scgi;
  server { listen 127.0.0.1:$PORT; root $WORK/srv; }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx.conf"
BASE="http://127.0.0.1:$PORT"
until curl -s -o /dev/null "$BASE/"; do sleep 0.2; done
cat "$WORK"/srv/* > /dev/null

cat > "$WORK/curl.sh" <<'SH'
#!/bin/bash
# curl each chunk, then md5sum it, as the page fetches and verifies it
set -e
cut -d' ' -f3 "$2" | while read -r name; do
  curl -s -f -o "$3/$name" "$1/$name"
  md5sum "$3/$name" > /dev/null
done
SH
chmod +x "$WORK/curl.sh"

measure() {
  local label=$1; shift
  rm -f "$WORK"/out/*; sync; sleep 1
  local start end
  start=$(date +%s.%N)
  "$@" > /dev/null
  end=$(date +%s.%N)
  python3 -c "print(f'{\"$label\":14} {$end - $start:7.2f} s')"
}

echo "$CHUNKS chunks of $CHUNK_MB MB"
for round in $(seq "$ROUNDS"); do
  echo "round $round"
  measure "curl+md5sum" "$WORK/curl.sh" "$BASE" "$WORK/listing" "$WORK/out"
  measure "dnlpagebench" "$BENCH" "$BASE/" "$WORK/listing" "$WORK/out"
done
