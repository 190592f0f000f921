#!/bin/sh
# Streamed uploads of a 2 GiB file: a multipart upload (/velmor/upload_asset_media, fields after
# the file) and a raw reference import (/velmor/reference_cache/import), sent by curl from disk.
# Prints each upload's time, that the stored bytes match (SHA-256), and the backend's resident
# memory before and at its peak (VmHWM). Needs a built velmor-studio:
#   bench/upload_bench.sh [build-dir] [size, default 2G]
set -eu
BUILD=${1:-build}
SIZE=${2:-2G}
BIN=$(cd "$BUILD" && pwd)/velmor-studio
[ -x "$BIN" ] || { echo "build velmor-studio first (ninja -C $BUILD velmor-studio)"; exit 1; }

WORK=$(mktemp -d)
BACKEND_PID=""
cleanup() {
    [ -n "$BACKEND_PID" ] && { kill "$BACKEND_PID" 2>/dev/null; wait "$BACKEND_PID" 2>/dev/null; } || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

DATA=$WORK/data
mkdir -p "$DATA"
head -c "$(numfmt --from=iec "$SIZE")" /dev/urandom >"$WORK/big.bin"
SHA=$(sha256sum "$WORK/big.bin" | cut -d' ' -f1)

. "$(dirname "$0")/backend.sh"
start_backend

mib() { awk -v k="$1" 'BEGIN { printf "%.1f MiB", k / 1024 }'; }
status_kb() { awk -v f="$1:" '$1 == f { print $2 }' "/proc/$BACKEND_PID/status"; }
now_ms() { date +%s%3N; }

echo "== $SIZE upload, backend resident before: $(mib "$(status_kb VmRSS)") =="

T0=$(now_ms)
curl -fsS -o "$WORK/asset.json" "http://127.0.0.1:$PORT/velmor/upload_asset_media" \
    -F "file=@$WORK/big.bin;filename=big.bin" -F storage_scope_id=scope -F asset_type=character \
    -F asset_id=hero -F media_role=history
T1=$(now_ms)
STORED=$DATA/output/scope/assets/characters/hero/history_00001.bin
[ -f "$STORED" ] || STORED=$(find "$DATA" -name 'history_00001.bin' | head -1)
OK=$([ "$(sha256sum "$STORED" | cut -d' ' -f1)" = "$SHA" ] && echo "bytes match" || echo "BYTES DIFFER")
echo "multipart:  $(( T1 - T0 )) ms, $OK, peak resident so far $(mib "$(status_kb VmHWM)")"
rm -f "$STORED"

T0=$(now_ms)
curl -fsS -o "$WORK/ref.json" -X POST -T "$WORK/big.bin" -H "Content-Type: application/octet-stream" \
    "http://127.0.0.1:$PORT/velmor/reference_cache/import?name=big.png"
T1=$(now_ms)
OK=$(grep -q "\"sha256\":\"$SHA\"" "$WORK/ref.json" && echo "hash matches" || echo "HASH DIFFERS")
echo "reference:  $(( T1 - T0 )) ms, $OK, peak resident $(mib "$(status_kb VmHWM)")"
