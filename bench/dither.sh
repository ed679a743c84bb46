#!/bin/sh
# Dithering against the peers: each photo remapped to each palette by
# ImageMagick, GraphicsMagick, Pillow and FFmpeg (their error diffusion) and
# by kolvik with each option set, scored by dither_score.py (lower is better)
# and timed; then, with BIG set, whole runs on one large photograph on each
# processor setting, with peak memory. Nothing is written into the project.
#
#   sh bench/dither.sh                      scores of the 800-wide photos
#   KSETS="plain: d:-d b:-b" sh bench/dither.sh
#   BIG=/path/photo.jpg PHOTOS= sh bench/dither.sh   whole runs only
#
# Knobs (environment):
#   KOLVIK   the binary (default build/kolvik of this worktree)
#   KSETS    kolvik's option sets, NAME:OPTIONS words, commas for spaces
#            (default "plain: d:-d"; e.g. "d:-d dc:-d,-c b:-b")
#   PHOTOS   the photos to score (default /work/photos/800/*.png)
#   PALETTES built-in and/or c64 (bench/c64.gpl) and/or db16 (the corpus's)
#   SIGMAS   blurs of the score (default 1.5; e.g. "1.0 1.5 2.0")
#   PEERS    1 to run the peers (default 1), 0 for kolvik alone
#   BIG      a large photo for the whole-run times; PROCS its settings
#            ("all 0,1 0"), BIGRUNS rounds (default 3), BIGTOOLS the runs
#            (default: the peers and every kolvik set)
#   WORK     scratch folder (default /tmp/kolvik-dither-$USER)
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
KOLVIK=${KOLVIK:-$ROOT/build/kolvik}
KSETS=${KSETS:-"plain: d:-d"}
PHOTOS=${PHOTOS-$(ls /work/photos/800/*.png 2>/dev/null || true)}
PALETTES=${PALETTES:-"builtin c64"}
SIGMAS=${SIGMAS:-1.5}
PEERS=${PEERS:-1}
BIG=${BIG:-}
PROCS=${PROCS:-"all 0,1 0"}
BIGRUNS=${BIGRUNS:-3}
WORK=${WORK:-/tmp/kolvik-dither-$(id -un)}
SCORE=${SCORE:-$ROOT/../shared/tools/dither_score.py}
CORPUS=${CORPUS:-$ROOT/../shared/corpus}
PY=/usr/bin/python3   # Debian's, which has python3-pil and python3-numpy
mkdir -p "$WORK/pal" "$WORK/out"

say() { printf '== %s\n' "$*" >&2; }

# --- palettes: a file for kolvik, images for the peers ------------------------
# PAL.gpl for kolvik (none for the built-in one), PAL-im.png (N x 1 RGB) for
# ImageMagick and GraphicsMagick, PAL-pil.png (P mode) for Pillow and
# PAL-ff.png (16 x 16, as paletteuse wants 256 entries) for FFmpeg; the last
# two padded with repeats of the last colour, which changes no answer.
$PY - "$WORK/pal" "$ROOT/bench/c64.gpl" "$CORPUS/palettes/gimp/db16.gpl" <<'PYEOF'
import os, sys
from PIL import Image
d, c64, db16 = sys.argv[1:4]
def gpl(path):
    cols = []
    for line in open(path):
        w = line.split()
        if len(w) >= 3 and all(x.isdigit() for x in w[:3]): cols.append(tuple(int(x) for x in w[:3]))
    return cols
builtin = [(0,0,0),(255,0,0),(255,0,255),(0,0,255),(0,255,255),(0,255,0),(255,255,0),
           (127,0,0),(127,0,127),(0,0,127),(0,127,127),(0,127,0),(130,127,0),(0,0,0),
           (25,25,25),(51,51,51),(76,76,76),(102,102,102),(127,127,127),(153,153,153),
           (178,178,178),(204,204,204),(229,229,229),(255,255,255)]
pals = {"builtin": builtin, "c64": gpl(c64)}
if os.path.exists(db16): pals["db16"] = gpl(db16)
for name, cols in pals.items():
    im = Image.new("RGB", (len(cols), 1)); im.putdata(cols); im.save(os.path.join(d, name + "-im.png"))
    padded = cols + [cols[-1]] * (256 - len(cols))
    p = Image.new("P", (16, 16)); p.putpalette([c for col in padded for c in col]); p.save(os.path.join(d, name + "-pil.png"))
    f = Image.new("RGB", (16, 16)); f.putdata(padded); f.save(os.path.join(d, name + "-ff.png"))
    with open(os.path.join(d, name + ".gpl"), "w") as g:
        g.write("GIMP Palette\nName: %s\n#\n" % name)
        for c in cols: g.write("%d %d %d\tc\n" % c)
PYEOF

cat >"$WORK/pildither.py" <<'PYEOF'
import sys
from PIL import Image
src, pal, dst = sys.argv[1:4]
im = Image.open(src)
if im.mode != "RGB": im = im.convert("RGB")
im.quantize(palette=Image.open(pal), dither=Image.Dither.FLOYDSTEINBERG).save(dst)
PYEOF

palopt() { [ "$1" = builtin ] || printf -- '-p %s' "$WORK/pal/$1.gpl"; }
# The command of one tool: tool input palette output
cmdof() {
    t=$1 src=$2 p=$3 o=$4
    case $t in
    im)  echo "convert $src -dither FloydSteinberg -remap $WORK/pal/$p-im.png $o" ;;
    gm)  echo "gm convert $src -map $WORK/pal/$p-im.png $o" ;;
    pil) echo "$PY $WORK/pildither.py $src $WORK/pal/$p-pil.png $o" ;;
    ff)  echo "ffmpeg -v error -y -i $src -i $WORK/pal/$p-ff.png -lavfi paletteuse $o" ;;
    k:*) opts=$(echo "$KSETS" | tr ' ' '\n' | sed -n "s/^${t#k:}://p" | tr ',' ' ')
         echo "$KOLVIK $opts $(palopt "$p") $src $o" ;;
    esac
}
tools=""
[ "$PEERS" = 1 ] && tools="im gm pil ff"
for k in $KSETS; do tools="$tools k:${k%%:*}"; done

# --- scores ------------------------------------------------------------------
if [ -n "$PHOTOS" ]; then
    scores=$WORK/scores.txt
    : >"$scores"
    for ph in $PHOTOS; do
        b=$(basename "$ph" .png)
        for p in $PALETTES; do
            outs=""
            for t in $tools; do
                o=$WORK/out/$b-$p-$(echo "$t" | tr ':' '_').png
                # GraphicsMagick warns about its own XML files on every run: noise.
                $(cmdof "$t" "$ph" "$p" "$o") >/dev/null 2>"$WORK/err" || { cat "$WORK/err" >&2; exit 1; }
                grep -v 'ParseError missing' "$WORK/err" >&2 || true
                outs="$outs $o"
            done
            for s in $SIGMAS; do
                $PY "$SCORE" --sigma "$s" "$ph" $outs | while read -r path _ _ d _; do
                    t=$(basename "$path" .png); t=${t#"$b-$p-"}
                    echo "$b $p $s $t $d" >>"$scores"
                done
            done
        done
    done
    # One table per blur: the score of each tool, and kolvik's sets over the
    # best peer's error diffusion, with their median and worst.
    $PY - "$scores" "$PEERS" <<'PYEOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
peers = sys.argv[2] == "1"
tools = list(dict.fromkeys(r[3] for r in rows))
ks = [t for t in tools if t.startswith("k_")]
for s in dict.fromkeys(r[2] for r in rows):
    print("\nblur sigma %s: blurred dE (lower is better)%s\n" % (s, "; x = over the best peer" if peers else ""))
    print("| photo | palette | " + " | ".join(t[2:] if t.startswith("k_") else t for t in tools) + " |")
    print("|---|---|" + "---:|" * len(tools))
    ratios = {k: [] for k in ks}
    for ph in dict.fromkeys(r[0] for r in rows):
        for p in dict.fromkeys(r[1] for r in rows):
            got = {r[3]: float(r[4]) for r in rows if r[0] == ph and r[1] == p and r[2] == s}
            if not got: continue
            best = min((got[t] for t in ("im", "gm", "pil", "ff") if t in got), default=None)
            cells = []
            for t in tools:
                v = got.get(t)
                if v is None: cells.append("–"); continue
                if t in ks and best:
                    ratios[t].append(v / best); cells.append("%.2f (%.2fx)" % (v, v / best))
                else: cells.append("%.2f" % v)
            print("| %s | %s | %s |" % (ph, p, " | ".join(cells)))
    if peers:
        for k in ks:
            r = ratios[k]
            if r: print("\n%s: median %.2fx, worst %.2fx of the best peer (%d cases)" % (k[2:], statistics.median(r), max(r), len(r)), end="")
        print()
PYEOF
fi

# --- whole runs on a large photo ---------------------------------------------
if [ -n "$BIG" ]; then
    BIGTOOLS=${BIGTOOLS:-$tools}
    p=$(echo "$PALETTES" | cut -d' ' -f1)
    times=$WORK/times.txt
    : >"$times"
    say "whole runs of $BIG, palette $p, $BIGRUNS rounds, load: $(uptime | sed 's/.*load/load/')"
    for ts in $PROCS; do
        pre=""; [ "$ts" = all ] || pre="taskset -c $ts"
        r=0
        while [ $r -lt "$BIGRUNS" ]; do
            r=$((r + 1))
            # Tools alternate within a round, so the machine's other load falls on all alike.
            for t in $BIGTOOLS; do
                o=$WORK/out/big-$(echo "$t" | tr ':' '_').png
                /usr/bin/time -f "%e %M" -o "$WORK/t.txt" $pre $(cmdof "$t" "$BIG" "$p" "$o") >/dev/null 2>"$WORK/err" ||
                    { cat "$WORK/err" >&2; exit 1; }
                echo "$ts $t $(cat "$WORK/t.txt")" >>"$times"
            done
        done
    done
    $PY - "$times" <<'PYEOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
print("\n| processors | tool | median s | runs | peak MiB |")
print("|---|---|---:|---:|---:|")
for ts in dict.fromkeys(r[0] for r in rows):
    for t in dict.fromkeys(r[1] for r in rows):
        v = [(float(r[2]), int(r[3])) for r in rows if r[0] == ts and r[1] == t]
        if v: print("| %s | %s | %.2f | %d | %.0f |" % (ts, t[2:] if t.startswith("k:") else t,
                     statistics.median(x for x, _ in v), len(v), max(m for _, m in v) / 1024))
PYEOF
    echo "load after: $(uptime | sed 's/.*load/load/')"
fi
