#!/bin/bash
# Compares the download page's setup-mode run (fetch every chunk into one
# directory, verify each against the listing's MD5) with the same job done
# by public tools, all against nginx on loopback:
#   curl+md5sum -c   ONE curl process fetching every address in turn (one
#                    connection, as the page keeps one), then ONE md5sum -c
#                    over the listing's sums: the fair peer;
#   per-file peer    curl then md5sum started once per chunk (two processes
#                    per chunk), kept for comparison with older figures.
# Usage: bench/dnlpagebench/compare.sh [--sizes] [BUILD_DIR] [CHUNKS] [CHUNK_MB] [ROUNDS]
# --sizes: the listing gives no MD5s, only sizes (long directory listing
# lines, as a server may give them), so the page checks each chunk against
# its listed size after the transfer; the peers do the same job, the fair
# one as ONE curl then ONE stat of every file compared with the sizes
# ("curl+stat"), the per-file one as curl then stat per chunk.
# The sides run interleaved, in a rotating order, ROUNDS times each. Output
# files are removed and the page cache is written back between runs so that
# no run pays for the previous one's writeback. Reported per side: median
# wall time with its min-max, cores used ((user+sys)/wall, children
# included) and peak resident memory, measured apart from the timed runs
# with /usr/bin/time on each process in a fresh process of its own (the
# largest of the side's processes); and the page's time over the fair peer's,
# pair by pair within a round (median, min-max) and as a ratio of medians.
set -euo pipefail

CHECK=md5
if [ "${1:-}" = --sizes ]; then
  CHECK=sizes
  shift
fi
BUILD=${1:-build}
CHUNKS=${2:-200}
CHUNK_MB=${3:-4}
ROUNDS=${4:-5}
BENCH=$(realpath "$BUILD/bench/dnlpagebench/dnlpagebench")
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
WORK=$(mktemp -d)
trap 'kill $(cat "$WORK/nginx.pid" 2>/dev/null) 2>/dev/null || true; rm -rf "$WORK"' EXIT

mkdir -p "$WORK/srv" "$WORK/out" "$WORK/nginx"
for i in $(seq -w 0 $((CHUNKS - 1))); do
  # ten components, their chunks numbered within each
  head -c $((CHUNK_MB * 1048576)) /dev/urandom > "$WORK/srv/c${i:0:2}_${i}.tgz"
done
# The chunks as MD5, size and name; the page's listing gives these, or,
# with --sizes, the same chunks as long directory listing lines.
(cd "$WORK/srv" && for f in *; do
   printf '%s %s %s\n' "$(md5sum < "$f" | cut -d' ' -f1)" "$(stat -c %s "$f")" "$f"
 done) > "$WORK/table"
if [ "$CHECK" = sizes ]; then
  while read -r md5 size name; do
    printf -- '-rw-r--r-- 1 tesk tesk %s Jan 10 12:00 %s\n' "$size" "$name"
  done < "$WORK/table" > "$WORK/listing"
else
  cp "$WORK/table" "$WORK/listing"
fi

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

# The fair peer's inputs: a curl config naming every address and its
# output file, the sums in md5sum's own format, and the sizes as stat
# prints them.
while read -r md5 size name; do
  printf 'url = "%s/%s"\noutput = "%s/out/%s"\n' "$BASE" "$name" "$WORK" "$name"
done < "$WORK/table" > "$WORK/curl.cfg"
while read -r md5 size name; do
  printf '%s  %s\n' "$md5" "$name"
done < "$WORK/table" > "$WORK/sums"
while read -r md5 size name; do
  printf '%s %s\n' "$size" "$name"
done < "$WORK/table" > "$WORK/sizes"

cat > "$WORK/one-curl.sh" <<'SH'
#!/bin/bash
# one curl for all the addresses, then one md5sum -c for all the files
# (with "sizes": one stat of all the files, compared with the sizes)
set -e
curl -s -f -K "$1/curl.cfg"
cd "$1/out"
if [ "$2" = sizes ]; then
  cut -d' ' -f2 "$1/sizes" | xargs stat -c '%s %n' | cmp -s - "$1/sizes"
else
  md5sum -c --quiet "$1/sums"
fi
SH
cat > "$WORK/per-file.sh" <<'SH'
#!/bin/bash
# curl each chunk, then md5sum it (with "sizes": stat it and compare),
# two processes per chunk
set -e
while read -r md5 size name; do
  curl -s -f -o "$1/out/$name" "$2/$name"
  if [ "$3" = sizes ]; then
    [ "$(stat -c %s "$1/out/$name")" = "$size" ]
  else
    md5sum "$1/out/$name" > /dev/null
  fi
done < "$1/table"
SH
chmod +x "$WORK/one-curl.sh" "$WORK/per-file.sh"

echo "$CHUNKS chunks of $CHUNK_MB MiB, $ROUNDS interleaved rounds, $(nproc) cores," \
     "checked by $([ "$CHECK" = sizes ] && echo 'listed size' || echo MD5)"
python3 - "$WORK" "$BASE" "$BENCH" "$ROUNDS" "$CHECK" <<'PY'
import os, statistics, subprocess, sys, time

work, base, bench, rounds, check = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
out = f"{work}/out"
fair = "curl+stat" if check == "sizes" else "curl+md5sum -c"
sides = [
    ("dnlpagebench", [bench, base + "/", f"{work}/listing", out]),
    (fair, [f"{work}/one-curl.sh", work, check]),
    ("per-file peer", [f"{work}/per-file.sh", work, base, check]),
]

def clean():
    for name in os.listdir(out):
        os.remove(os.path.join(out, name))
    os.sync()
    time.sleep(1)

def timed(argv):
    clean()
    start = time.monotonic()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit(f"{argv[0]}: failed with status {status}")
    return wall, (usage.ru_utime + usage.ru_stime) / wall

# Peak memory of one process, in a fresh process of its own: /usr/bin/time
# is a small parent, so its child's figure is the command's own.
def peak(argv, cwd=None):
    result = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=True)
    return int(result.stderr.strip().splitlines()[-1]) / 1024

walls = {name: [] for name, _ in sides}
cores = {name: [] for name, _ in sides}
for r in range(rounds):
    order = sides[r % len(sides):] + sides[:r % len(sides)]
    for name, argv in order:
        wall, used = timed(argv)
        walls[name].append(wall)
        cores[name].append(used)
    print(f"round {r + 1}: " + ", ".join(f"{n} {walls[n][-1]:.2f} s" for n, _ in sides), flush=True)

clean()
peaks = {"dnlpagebench": peak(sides[0][1])}
clean()
if check == "sizes":
    names = [line.split()[1] for line in open(f"{work}/sizes")]
    checker = ["stat", "-c", "%s %n", *names]
else:
    checker = ["md5sum", "-c", "--quiet", f"{work}/sums"]
peaks[fair] = max(peak(["curl", "-s", "-f", "-K", f"{work}/curl.cfg"]), peak(checker, cwd=out))

print()
print(f"{'side':16} {'median':>8} {'min-max':>15} {'cores':>6} {'peak MB':>8}")
for name, _ in sides:
    w = walls[name]
    mem = f"{peaks[name]:8.1f}" if name in peaks else "       -"
    print(f"{name:16} {statistics.median(w):7.2f}s {min(w):6.2f}-{max(w):6.2f} s "
          f"{statistics.median(cores[name]):6.2f} {mem}")
print()
for peer in (fair, "per-file peer"):
    pairs = [a / b for a, b in zip(walls["dnlpagebench"], walls[peer])]
    print(f"dnlpagebench / {peer}: median of pairs {statistics.median(pairs):.3f} "
          f"(min-max {min(pairs):.3f}-{max(pairs):.3f}), ratio of medians "
          f"{statistics.median(walls['dnlpagebench']) / statistics.median(walls[peer]):.3f}")
PY
