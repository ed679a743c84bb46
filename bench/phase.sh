#!/bin/sh
# The time a run takes to reach a step, for two kolvik binaries alternating:
# from the run's first perf sample to the first sample in a function whose
# name holds MARK (default: the encoder). Where whole runs swing by a fifth
# from minute to minute, a change to what comes before a step shows here.
#   RUNS=10 TS=9,10 MARK=encoder:: sh bench/phase.sh OLD NEW ARGS...
# ARGS are kolvik's arguments without the output file (the input last).
# Prints each binary's times, sorted, and their medians. Needs perf.
set -eu
old=$1 new=$2; shift 2
RUNS=${RUNS:-10} MARK=${MARK:-encoder::}
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
pre=; [ -z "${TS:-}" ] || pre="taskset -c $TS"
reach() {  # binary args: ms to the first sample in MARK, or "-" when none
    bin=$1; shift
    $pre perf record -q -F 1000 -o "$out/perf.data" "$bin" "$@" >/dev/null 2>&1 || true
    perf script -i "$out/perf.data" -F time,ip,sym 2>/dev/null | awk -v mark="$MARK" '
        { t = $1; sub(":", "", t); if (first == "") first = t }
        index($0, mark) { printf "%.0f\n", (t - first) * 1000; found = 1; exit }
        END { if (!found) print "-" }'
}
r=0
while [ "$r" -lt "$RUNS" ]; do
    r=$((r + 1))
    echo "old $(reach "$old" "$@" "$out/old.png")" >>"$out/times"
    echo "new $(reach "$new" "$@" "$out/new.png")" >>"$out/times"
done
for b in old new; do
    grep "^$b " "$out/times" | cut -d' ' -f2 | grep -v '^-$' | sort -n | awk -v b="$b" '
        { v[NR] = $1; s = s " " $1 }
        END { if (NR == 0) { print b ": no sample reached the mark"; exit }
              m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
              printf "%s ms:%s; median %.1f\n", b, s, m }'
done
