# Sourced by the benchmark scripts: starts "$BIN" on the data folder "$DATA" in the background and
# sets BACKEND_PID and PORT once /healthz answers (logs in "$WORK/backend.log").
start_backend() {
    "$BIN" --data-dir "$DATA" >"$WORK/backend.log" 2>&1 &
    BACKEND_PID=$!
    PORT=""
    for _ in $(seq 1 100); do
        for p in $(seq 8023 8047); do
            if curl -fs "http://127.0.0.1:$p/healthz" >/dev/null 2>&1; then PORT=$p; return 0; fi
        done
        sleep 0.1
    done
    echo "backend did not start"
    cat "$WORK/backend.log"
    exit 1
}
