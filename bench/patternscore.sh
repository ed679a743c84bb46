#!/bin/sh
# How alike -b's output looks to the photo, beside the peers' error diffusion
# and the plain remap: ../shared/tools/dither_score.py at blurs of 1.0, 1.5
# and 2.0 pixels, for every photo given and three palettes (the built-in 24
# colours, DawnBringer's 16 from the corpus and the C64's 16, bench/c64.gpl,
# which the -d figures use). Prints a Markdown table per blur. Usage:
# sh bench/patternscore.sh KOLVIK PHOTO.png...
# The photos are never kept in the repository (see bench/RESULTS.md).
set -eu
ROOT=$(cd "$(dirname "$0")/.." && pwd)
K=$(cd "$(dirname "$1")" && pwd)/$(basename "$1"); shift
SCORE=$ROOT/../shared/tools/dither_score.py
DB16=$ROOT/../shared/corpus/palettes/gimp/db16.gpl
C64=$ROOT/bench/c64.gpl
PY=/usr/bin/python3
W=$(mktemp -d); trap 'rm -rf "$W"' EXIT

# The palettes as kolvik reads them and as PNG images for the peers (16 x 16
# for FFmpeg and P mode for Pillow, padded with the last colour, which
# changes no answer).
$PY - "$W" "$DB16" "$C64" <<'PYEOF'
import sys
from PIL import Image
d, db16, c64 = sys.argv[1:]
b24 = [(0,0,0),(255,0,0),(255,0,255),(0,0,255),(0,255,255),(0,255,0),(255,255,0),(127,0,0),(127,0,127),(0,0,127),
       (0,127,127),(0,127,0),(130,127,0),(0,0,0),(25,25,25),(51,51,51),(76,76,76),(102,102,102),(127,127,127),
       (153,153,153),(178,178,178),(204,204,204),(229,229,229),(255,255,255)]
def gpl(path):
    return [tuple(int(v) for v in l.split()[:3]) for l in open(path) if len(l.split()) >= 3 and l.split()[0].isdigit()]
for name, cols in (("b24", b24), ("db16", gpl(db16)), ("c64", gpl(c64))):
    im = Image.new("RGB", (len(cols), 1)); im.putdata(cols); im.save("%s/%s-im.png" % (d, name))
    pad = cols + [cols[-1]] * (256 - len(cols))
    im = Image.new("RGB", (16, 16)); im.putdata(pad); im.save("%s/%s-ff.png" % (d, name))
    p = Image.new("P", (1, 1)); p.putpalette([v for c in pad for v in c]); p.save("%s/%s-pil.png" % (d, name))
PYEOF

for f in "$@"; do
  b=$(basename "$f" .png)
  for p in b24 db16 c64; do
    o=$W/$b-$p; pal=$W/$p
    convert "$f" -dither FloydSteinberg -remap "$pal-im.png" "PNG24:$o-im.png" 2>/dev/null
    gm convert "$f" -map "$pal-im.png" "$o-gm.png"
    $PY -c "
from PIL import Image
im = Image.open('$f').convert('RGB')
im.quantize(palette=Image.open('$pal-pil.png'), dither=Image.Dither.FLOYDSTEINBERG).convert('RGB').save('$o-pil.png')"
    ffmpeg -loglevel error -y -i "$f" -i "$pal-ff.png" -lavfi paletteuse "$o-ff.png"
    case $p in b24) popt="" ;; db16) popt="-p $DB16" ;; c64) popt="-p $C64" ;; esac
    $K $popt "$f" "$o-plain.png" >/dev/null
    $K $popt -b "$f" "$o-b.png" >/dev/null
  done
done

for s in 1.0 1.5 2.0; do
  echo
  echo "Blur $s: ImageMagick, GraphicsMagick, Pillow, FFmpeg, kolvik plain, kolvik -b, and -b over the best peer"
  echo
  echo "| photo, palette | IM | GM | Pillow | FFmpeg | plain | -b | -b / best |"
  echo "|---|---|---|---|---|---|---|---|"
  for f in "$@"; do
    b=$(basename "$f" .png)
    for p in b24 db16 c64; do
      o=$W/$b-$p
      $PY "$SCORE" --sigma $s "$f" "$o-im.png" "$o-gm.png" "$o-pil.png" "$o-ff.png" "$o-plain.png" "$o-b.png" |
        awk -v n="$b, $p" '{v[NR] = $4} END {
          best = v[1]; for (i = 2; i <= 4; i++) if (v[i] < best) best = v[i]
          printf "| %s | %s | %s | %s | %s | %s | %s | %.3f |\n", n, v[1], v[2], v[3], v[4], v[5], v[6], v[6] / best }'
    done
  done | tee "$W/table-$s"
done

# Median and largest of -b over the best peer, per blur: the built-in and
# DawnBringer's 16 (the pairs the targets are set on), then all three palettes.
echo
for s in 1.0 1.5 2.0; do
  for set in "b24|db16" "b24|db16|c64"; do
    grep -E ", ($set) \|" "$W/table-$s" | awk -F'|' '{print $9}' | sort -n |
      awk -v s=$s -v set="$set" '{v[NR] = $1} END {
        m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
        printf "blur %s, %s: median %.3f, largest %.3f over %d pairs\n", s, set, m, v[NR], NR }'
  done
done
