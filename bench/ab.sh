#!/bin/sh
# Whole runs of two kolvik binaries, alternating, paired: for a change that
# should be measured against the binary before it.
#   PAIRS=5 TS=0,1 sh bench/ab.sh OLD NEW ARGS...
# ARGS are kolvik's arguments without the output file (the input last).
# Each pair runs OLD then NEW, or NEW then OLD on every other pair, under
# `taskset -c $TS` when TS is set; GNU time gives the wall time and the peak
# memory. Prints each pair, then the medians and the median of NEW/OLD over
# the pairs, with the load average before and after.
set -eu
old=$1 new=$2; shift 2
PAIRS=${PAIRS:-5}
out=$(mktemp -d); trap 'rm -rf "$out"' EXIT
pre=; [ -z "${TS:-}" ] || pre="taskset -c $TS"
once() {  # binary tag: wall s and peak KiB of one run
    bin=$1 tag=$2; shift 2
    # The wall time to the microsecond (GNU time's own has 10 ms steps, most
    # of a sprite batch's or a pixel-art run's differences); its peak memory.
    t0=$(date +%s%N)
    /usr/bin/time -f '%M' -o "$out/t" $pre "$bin" "$@" "$out/$tag.png" >/dev/null 2>"$out/err" ||
        { cat "$out/err" >&2; exit 1; }
    t1=$(date +%s%N)
    echo "$(( (t1 - t0) / 1000 )) $(cat "$out/t")" | awk '{ printf "%.6f %s\n", $1 / 1e6, $2 }'
}
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
once "$old" old "$@" >/dev/null; once "$new" new "$@" >/dev/null  # warm the caches
cmp -s "$out/old.png" "$out/new.png" || { echo "outputs differ" >&2; exit 1; }
: >"$out/pairs"
p=0
while [ $p -lt "$PAIRS" ]; do
    p=$((p + 1))
    if [ $((p % 2)) -eq 1 ]; then a=$(once "$old" old "$@"); b=$(once "$new" new "$@")
    else b=$(once "$new" new "$@"); a=$(once "$old" old "$@"); fi
    echo "$a $b" >>"$out/pairs"
    echo "pair $p: old $a  new $b"
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
awk '{ o[NR] = $1; n[NR] = $3; r[NR] = $3 / $1; om[NR] = $2; nm[NR] = $4 }
function med(a, k,   i, j, t) { for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (a[j] < a[i]) { t = a[i]; a[i] = a[j]; a[j] = t }
    return k % 2 ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2 }
END { k = NR; lo = 1e9; hi = 0; for (i = 1; i <= k; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i]; if (om[i] > mo) mo = om[i]; if (nm[i] > mn) mn = nm[i] }
    printf "median s: old %.3f new %.3f; new/old paired median %.3f (%.3f-%.3f); peak MiB old %.1f new %.1f\n",
        med(o, k), med(n, k), med(r, k), lo, hi, mo / 1024, mn / 1024 }' "$out/pairs"
