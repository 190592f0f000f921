#!/bin/sh
# /view throughput on a 1 GiB file, whole and with a 1 MiB range, next to nginx serving the same
# file (measured with wrk), and a cold /thumb of a 4000x3000 JPEG next to vipsthumbnail on the same
# file. Prints each pair and its ratio (velmor / peer). Needs a built velmor-studio:
#   bench/view_bench.sh [build-dir]
# nginx, wrk and libvips-tools are installed with apt when missing.
set -eu
BUILD=${1:-build}
BIN=$(cd "$BUILD" && pwd)/velmor-studio
[ -x "$BIN" ] || { echo "build velmor-studio first (ninja -C $BUILD velmor-studio)"; exit 1; }

need=""
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need="$need nginx"
command -v wrk >/dev/null 2>&1 || need="$need wrk"
command -v vipsthumbnail >/dev/null 2>&1 || need="$need libvips-tools"
if [ -n "$need" ]; then
    SUDO=""; [ "$(id -u)" -eq 0 ] || SUDO=sudo
    $SUDO apt-get install -y --no-install-recommends $need >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

WORK=$(mktemp -d)
BACKEND_PID=""; NGINX_PID=""
cleanup() {
    [ -n "$BACKEND_PID" ] && { kill "$BACKEND_PID" 2>/dev/null; wait "$BACKEND_PID" 2>/dev/null; } || true
    [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

DATA=$WORK/data
mkdir -p "$DATA/output" "$WORK/nginx/logs"
truncate -s 1G "$DATA/output/big.bin"
# nginx workers run as an unprivileged user: let them read the same file.
chmod 755 "$WORK" "$DATA" "$DATA/output"
chmod 644 "$DATA/output/big.bin"
vips black "$WORK/src.v" 4000 3000 --bands 3 >/dev/null
vips gaussnoise "$WORK/noise.v" 4000 3000 >/dev/null
vips bandjoin "$WORK/noise.v $WORK/noise.v $WORK/noise.v" "$WORK/rgb.v" >/dev/null
vips cast "$WORK/rgb.v" "$DATA/output/photo.jpg[Q=90]" uchar >/dev/null

. "$(dirname "$0")/backend.sh"
start_backend

NPORT=18093
cat >"$WORK/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    sendfile on;
    server {
        listen 127.0.0.1:$NPORT;
        root $DATA/output;
    }
}
CONF
"$NGINX" -p "$WORK/nginx" -c "$WORK/nginx/nginx.conf" &
NGINX_PID=$!
sleep 0.5

rate() {  # wrk's transfer rate in MB/s; refuses a run with error answers
    out=$(wrk -t2 -c4 -d8s "$@")
    if echo "$out" | grep -q "Non-2xx"; then echo "error answers in: $*" >&2; echo "$out" >&2; exit 1; fi
    echo "$out" | awk '/Transfer\/sec/ { v=$2; u=substr(v, length(v)-1); n=v+0;
        if (u=="GB") n*=1024; else if (u=="KB") n/=1024; print n }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

echo "== /view, 1 GiB file, whole =="
V=$(rate "http://127.0.0.1:$PORT/view?filename=big.bin")
N=$(rate "http://127.0.0.1:$NPORT/big.bin")
echo "velmor ${V} MB/s  nginx ${N} MB/s  ratio $(ratio "$V" "$N")"

echo "== /view, 1 GiB file, Range: bytes=536870912-537919487 (1 MiB) =="
V=$(rate -H "Range: bytes=536870912-537919487" "http://127.0.0.1:$PORT/view?filename=big.bin")
N=$(rate -H "Range: bytes=536870912-537919487" "http://127.0.0.1:$NPORT/big.bin")
echo "velmor ${V} MB/s  nginx ${N} MB/s  ratio $(ratio "$V" "$N")"

echo "== /thumb cold, 4000x3000 JPEG, 320x320 Q82 (10 runs each) =="
now_ms() { date +%s%3N; }
T0=$(now_ms)
for i in $(seq 1 10); do
    curl -fs -o /dev/null "http://127.0.0.1:$PORT/thumb?filename=photo.jpg&v=cold$i"
done
T1=$(now_ms)
for i in $(seq 1 10); do
    vipsthumbnail "$DATA/output/photo.jpg" -s 320x320 -o "$WORK/vt_$i.jpg[Q=82]"
done
T2=$(now_ms)
echo "velmor $(( (T1 - T0) / 10 )) ms  vipsthumbnail $(( (T2 - T1) / 10 )) ms  ratio $(ratio $((T1 - T0)) $((T2 - T1)))"
