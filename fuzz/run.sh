#!/bin/sh
# Runs every fuzz target for SECONDS with WORKERS processes each, all at once,
# on the libFuzzer build in BUILD. Exits 1 when any of them found something.
# usage: fuzz/run.sh BUILD SECONDS WORKERS
# With FUZZ_KEEP_GOING=1 each target runs as one libFuzzer in fork mode with
# WORKERS children that goes on past crashes, collecting every one of them.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
logs=${FUZZ_LOGS:-$build/logs}
seconds=${2:-30}
workers=${3:-1}
targets=${FUZZ_TARGETS:-palette comment run encode}

rm -rf "$logs"
sh "$root/fuzz/seeds.sh" "$logs/seeds"
# Findings of earlier runs are not this run's: start with no artifacts.
rm -rf "$build/artifacts"
for t in $targets; do mkdir -p "$build/corpus/$t" "$build/artifacts/$t" "$logs"; done

pids=""
for t in $targets; do
    if [ "${FUZZ_KEEP_GOING:-0}" = 1 ]; then
        "$build/fuzz/fuzz_$t" -fork="$workers" -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1 \
            -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
            -dict="$root/fuzz/kolvik.dict" -artifact_prefix="$build/artifacts/$t/" \
            "$build/corpus/$t" "$logs/seeds/$t" >"$logs/$t-1.log" 2>&1 &
        pids="$pids $!"
        continue
    fi
    w=1
    while [ "$w" -le "$workers" ]; do
        # New inputs go to the first folder, shared by the workers of a target.
        "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=2560 \
            -dict="$root/fuzz/kolvik.dict" -artifact_prefix="$build/artifacts/$t/" \
            -print_final_stats=1 "$build/corpus/$t" "$logs/seeds/$t" \
            >"$logs/$t-$w.log" 2>&1 &
        pids="$pids $!"
        w=$((w + 1))
    done
done
echo "fuzzing: $targets, $workers worker(s) each, $seconds s; logs in $logs"

failed=0
for p in $pids; do wait "$p" || failed=1; done

for t in $targets; do
    for log in "$logs/$t"-*.log; do
        last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed 's/  */ /g')
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        [ -n "$runs" ] || runs=$(grep -E '^#[0-9]+' "$log" | tail -n 1 | sed 's/^#\([0-9]*\).*/\1/')
        echo "$(basename "$log" .log): ${runs:-?} runs; $last"
    done
    echo "$t corpus: $(ls "$build/corpus/$t" | wc -l) inputs"
done
found=$(find "$build/artifacts" -type f | sort)
if [ -n "$found" ] || [ "$failed" -ne 0 ]; then
    echo "FINDINGS (copy each into fuzz/regress/TARGET/ once understood):"
    for f in $found; do echo "  $f"; done
    grep -l -E 'ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error|deadly signal' "$logs"/*.log 2>/dev/null | sed 's/^/  see /'
    exit 1
fi
echo "no findings"
