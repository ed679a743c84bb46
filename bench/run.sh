#!/bin/sh
# Whole-run benchmark: kolvik against its floor (decode + encode of the same
# final image, bench/floor.cpp) and against ImageMagick, GraphicsMagick and
# Pillow, on a large photo, a pixel-art image and a batch of 1,000 sprites.
# Writes the table into bench/RESULTS.md. Usage and knobs: bench/README.md.
set -eu

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build-bench}
WORK=${WORK:-$BUILD/work}
RESULTS=${RESULTS:-$ROOT/bench/RESULTS.md}
RUNS=${RUNS:-3}                  # runs per command on the photo
PIXELART_RUNS=${PIXELART_RUNS:-21}
SPRITE_RUNS=${SPRITE_RUNS:-9}    # runs of the 1,000-sprite loop, kolvik and floor
PEER_SPRITE_RUNS=${PEER_SPRITE_RUNS:-1}
PEERS=${PEERS:-1}                # 0: kolvik and its floor only
PEER_INPUTS=${PEER_INPUTS:-}     # the inputs the peers run on; all of INPUTS when empty
PALETTES=${PALETTES:-"builtin p24 p256"}  # also rgba: the image as loaded (-p of a missing file), RGBA; t: -t
INPUTS=${INPUTS:-"photo pixelart sprites"}  # also real20: a 20-MP photograph; photo20: an upscaled one; photop: the photo progressive
METRICS=${METRICS:-"srgb cie76"}
# The processors kolvik and its floor may run on: "all", or taskset lists such
# as "0,1" and "0". Each setting is timed in pairs of its own; the settings
# other than "all" go into the encoder's table only.
PROCS=${PROCS:-all}
PY=/usr/bin/python3              # Debian's, which has python3-pil
# Every timed command runs at this niceness (root only), so that other work on
# the machine disturbs the runs less; every tool gets the same.
NICENESS=${NICENESS:--10}
CORPUS=${CORPUS:-$ROOT/../shared/corpus}

say() { printf '== %s\n' "$*" >&2; }

# --- what it needs -----------------------------------------------------------
need=""
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'ok installed'; }
for p in imagemagick graphicsmagick python3-pil hyperfine time g++ cmake make pkg-config libstb-dev libpng-dev zlib1g-dev libdeflate-dev; do
    have "$p" || need="$need $p"
done
if [ -n "$need" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "bench/run.sh needs:$need (run it as root, or install them)" >&2
        exit 1
    fi
    say "installing:$need"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $need >/dev/null
fi
CONVERT=/usr/bin/convert
NICE=
[ "$(id -u)" -ne 0 ] || NICE="nice -n $NICENESS"
GM=/usr/bin/gm
TIME=/usr/bin/time

# --- kolvik, Release ---------------------------------------------------------
say "building kolvik (Release) in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DKOLVIK_TESTS=OFF -DKOLVIK_BENCH=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target kolvik kolvikfloor >/dev/null
KOLVIK=$BUILD/kolvik
FLOOR=$BUILD/kolvikfloor
# The floor is linked as kolvik is: a static kolvik against a dynamic floor
# would count the dynamic loader, and PIC zlib against non-PIC, as kolvik's gain.
if file -L "$KOLVIK" | grep -q 'statically linked'; then
    FLOOR=$BUILD/kolvikfloor-static
    c++ -std=c++20 -O3 -DNDEBUG -I"$ROOT/src" -I"$BUILD/gen" "$ROOT/bench/floor.cpp" -o "$FLOOR" \
        "$BUILD/libkolvikcore.a" -static -lpng16 -ldeflate -lz -lm
fi

mkdir -p "$WORK/in" "$WORK/out" "$WORK/json" "$WORK/rss"
IN=$WORK/in

# --- inputs, made once -------------------------------------------------------
# Palettes: the built-in 24 colours, a 24-colour GIMP palette and a 256-colour
# JASC palette for kolvik; the same colours as PNG images for the peers
# (PAL-im.png for ImageMagick and GraphicsMagick, PAL-pil.png in P mode for
# Pillow, padded to 256 entries with repeats of the last colour, which changes
# no answer). Pixel art and sprites are drawn from a fixed seed.
cat >"$WORK/makeinputs.py" <<'EOF'
import os, random, sys
from PIL import Image, ImageDraw
d = sys.argv[1]
what = sys.argv[2]
builtin = [(0,0,0),(255,0,0),(255,0,255),(0,0,255),(0,255,255),(0,255,0),(255,255,0),
           (127,0,0),(127,0,127),(0,0,127),(0,127,127),(0,127,0),(130,127,0),(0,0,0),
           (25,25,25),(51,51,51),(76,76,76),(102,102,102),(127,127,127),(153,153,153),
           (178,178,178),(204,204,204),(229,229,229),(255,255,255)]
def hsv(h, s, v):
    i = int(h * 6) % 6; f = h * 6 - int(h * 6)
    p, q, t = v * (1 - s), v * (1 - f * s), v * (1 - (1 - f) * s)
    r, g, b = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][i]
    return (round(r * 255), round(g * 255), round(b * 255))
# 24: 8 hues at three lightnings; 256: a 6x7x6 cube and 4 extra greys.
p24 = [hsv(h / 8 + 0.03, s, v) for (s, v) in ((0.85, 0.95), (0.6, 0.6), (0.35, 0.3)) for h in range(8)]
p256 = [(round(r * 51), round(g * 42.5), round(b * 51)) for r in range(6) for g in range(7) for b in range(6)]
p256 += [(32, 32, 32), (96, 96, 96), (160, 160, 160), (224, 224, 224)]
pals = {"builtin": builtin, "p24": p24, "p256": p256}
def palimages():
    for name, cols in pals.items():
        im = Image.new("RGB", (len(cols), 1))
        im.putdata(cols)
        im.save(os.path.join(d, name + "-im.png"))
        flat = [c for col in cols + [cols[-1]] * (256 - len(cols)) for c in col]
        p = Image.new("P", (16, 16))
        p.putpalette(flat)
        p.save(os.path.join(d, name + "-pil.png"))
    with open(os.path.join(d, "p24.gpl"), "w") as f:
        f.write("GIMP Palette\nName: bench 24\nColumns: 8\n#\n")
        for c in p24: f.write("%3d %3d %3d\tc\n" % c)
    with open(os.path.join(d, "p256.pal"), "w") as f:
        f.write("JASC-PAL\r\n0100\r\n256\r\n")
        for c in p256: f.write("%d %d %d\r\n" % c)
def pixelart():
    # Flat shapes in 16 colours on a 550 x 418 canvas, scaled up 8 times by
    # pixel repetition: 4400 x 3344, 14.7 megapixels.
    rnd = random.Random(16)
    cols = [(20,12,28),(68,36,52),(48,52,109),(78,74,78),(133,76,48),(52,101,36),(208,70,72),(117,113,97),
            (89,125,206),(210,125,44),(133,149,161),(109,170,44),(210,170,153),(109,194,202),(218,212,94),(222,238,214)]
    im = Image.new("RGB", (550, 418), cols[0])
    dr = ImageDraw.Draw(im)
    for _ in range(1400):
        x, y = rnd.randrange(550), rnd.randrange(418)
        w, h = rnd.randrange(2, 40), rnd.randrange(2, 30)
        c = cols[rnd.randrange(16)]
        if rnd.random() < 0.5: dr.rectangle((x, y, x + w, y + h), fill=c)
        else: dr.ellipse((x, y, x + w, y + h), fill=c)
    im.resize((4400, 3344), Image.NEAREST).save(os.path.join(d, "pixelart.png"))
def sprites():
    # 1,000 sprites of 16 to 128 pixels a side on transparent backgrounds:
    # a few filled shapes, an outline, a half-transparent shadow.
    rnd = random.Random(1000)
    sd = os.path.join(d, "sprites")
    os.makedirs(sd, exist_ok=True)
    for i in range(1000):
        w, h = rnd.randrange(16, 129), rnd.randrange(16, 129)
        im = Image.new("RGBA", (w, h), (0, 0, 0, 0))
        dr = ImageDraw.Draw(im)
        dr.ellipse((w // 8, h - h // 6, w - w // 8, h - 1), fill=(0, 0, 0, 96))
        for _ in range(rnd.randrange(2, 7)):
            x0, y0 = rnd.randrange(w // 2), rnd.randrange(h // 2)
            x1, y1 = rnd.randrange(x0 + 2, w + 1), rnd.randrange(y0 + 2, h + 1)
            c = (rnd.randrange(256), rnd.randrange(256), rnd.randrange(256), 255)
            if rnd.random() < 0.5: dr.ellipse((x0, y0, x1 - 1, y1 - 1), fill=c, outline=(20, 16, 24, 255))
            else: dr.rectangle((x0, y0, x1 - 1, y1 - 1), fill=c, outline=(20, 16, 24, 255))
        im.save(os.path.join(sd, "s%04d.png" % i))
{"palettes": palimages, "pixelart": pixelart, "sprites": sprites}[what]()
EOF

# Pillow's remap, one interpreter per image. Pillow quantizes RGB only, so a
# sprite loses its alpha here; kolvik keeps it.
cat >"$WORK/pilremap.py" <<'EOF'
import sys
from PIL import Image
src, pal, dst, level = sys.argv[1:5]
im = Image.open(src)
if im.mode not in ("RGB", "L"):
    im = im.convert("RGB")
q = im.quantize(palette=Image.open(pal), dither=Image.Dither.NONE)
q.save(dst) if level == "default" else q.save(dst, compress_level=int(level))
EOF

[ -f "$IN/p256.pal" ] || { say "making palettes"; $PY "$WORK/makeinputs.py" "$IN" palettes; }
if [ ! -f "$IN/photo.jpg" ]; then
    say "making the photo"
    # A baseline 4:2:0 JPEG of 12.2 megapixels, as cameras write them.
    src=$CORPUS/images/jpeg/sunset_by_Aitzol_Berasategi.jpg
    # Light sensor-like grain keeps it from compressing like a drawing.
    if [ -f "$src" ]; then
        $CONVERT "$src" -attenuate 0.5 +noise Gaussian -interlace none -sampling-factor 2x2 -quality 92 "$IN/photo.jpg"
    else
        $CONVERT -size 4272x2848 plasma:fractal -blur 0x1 -attenuate 0.3 +noise Gaussian \
            -interlace none -sampling-factor 2x2 -quality 92 "$IN/photo.jpg"
    fi
fi
if [ ! -f "$IN/photop.jpg" ] && echo "$INPUTS" | grep -qw photop; then
    say "making the progressive photo"
    # The same photo as a progressive JPEG (libjpeg's own scan script), as
    # web pages and many wallpapers carry them.
    src=$CORPUS/images/jpeg/sunset_by_Aitzol_Berasategi.jpg
    $CONVERT "$src" -attenuate 0.5 +noise Gaussian -interlace JPEG -sampling-factor 2x2 -quality 92 "$IN/photop.jpg"
fi
if [ ! -f "$IN/photo20.jpg" ] && echo "$INPUTS" | grep -qw photo20; then
    say "making the 20-MP photo"
    # No real 20-MP photograph is at hand: the corpus's sunset upscaled to
    # 5480x3653, with the same light grain, as a 4:2:0 JPEG.
    src=$CORPUS/images/jpeg/sunset_by_Aitzol_Berasategi.jpg
    $CONVERT "$src" -resize 5480x3653! -attenuate 0.5 +noise Gaussian -interlace none -sampling-factor 2x2 \
        -quality 92 "$IN/photo20.jpg"
fi
if [ ! -f "$IN/real20.jpg" ] && echo "$INPUTS" | grep -qw real20; then
    say "fetching the 20-MP photograph"
    # A real photograph of 20.4 megapixels, used as it is:
    # Kleiber_by_Lukas_Baubkus.jpg (6028x3391, baseline JPEG, 4:2:2;
    # CC-BY-SA-3.0, (c) 2021 Lukas Baubkus) from Debian's package
    # lomiri-wallpapers-20.04. Fetched here, never kept in the project.
    rm -rf "$WORK/deb"
    mkdir -p "$WORK/deb"
    (cd "$WORK/deb" && apt-get download -qq lomiri-wallpapers-20.04 >/dev/null 2>&1) ||
        { echo "bench/run.sh: cannot fetch Debian's lomiri-wallpapers-20.04 for real20" >&2; exit 1; }
    dpkg-deb -x "$WORK/deb"/lomiri-wallpapers-20.04_*.deb "$WORK/deb/x"
    cp "$WORK/deb/x/usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg" "$IN/real20.jpg"
    rm -rf "$WORK/deb"
fi
if [ ! -f "$IN/pixelart.png" ] && echo "$INPUTS" | grep -qw pixelart; then
    say "making the pixel art"
    $PY "$WORK/makeinputs.py" "$IN" pixelart
fi
if [ ! -f "$IN/sprites/s0999.png" ] && echo "$INPUTS" | grep -qw sprites; then
    say "making 1,000 sprites"
    $PY "$WORK/makeinputs.py" "$IN" sprites
fi

# --- runs --------------------------------------------------------------------
palargs() {  # kolvik's palette option for a palette name
    case $1 in builtin) ;; p24) printf -- '-p %s' "$IN/p24.gpl" ;; p256) printf -- '-p %s' "$IN/p256.pal" ;;
    rgba) printf -- '-p %s' "$IN/missing.pal" ;; t) printf -- '-t' ;; esac
}
metricarg() { [ "$1" = cie76 ] && printf -- '-c' || true; }
inputfile() { case $1 in photo) echo "$IN/photo.jpg" ;; photop) echo "$IN/photop.jpg" ;; photo20) echo "$IN/photo20.jpg" ;; real20) echo "$IN/real20.jpg" ;; pixelart) echo "$IN/pixelart.png" ;; esac; }
# The prefix that keeps a command to the processors of the setting $TS.
tsprefix() { [ "${TS:-all}" = all ] || printf 'taskset -c %s ' "$TS"; }
tskey() { [ "${TS:-all}" = all ] || printf '@%s' "$TS" | tr ',' '+'; }

# One tool over every sprite, one process per file, in sequence:
#   batch.sh TOOL PALETTE METRIC
cat >"$WORK/batch.sh" <<EOF
#!/bin/sh
tool=\$1 pal=\$2 metric=\$3
o=$WORK/out/sprites-\$tool-\$pal-\$metric
mkdir -p "\$o"
case \$pal in builtin) popt= ;; p24) popt="-p $IN/p24.gpl" ;; p256) popt="-p $IN/p256.pal" ;;
    rgba) popt="-p $IN/missing.pal" ;; t) popt=-t ;; esac
copt=; [ "\$metric" = cie76 ] && copt=-c
side=$WORK/side/sprites-\$pal-\$metric
for f in $IN/sprites/*.png; do
    b=\${f##*/}
    case \$tool in
    kolvik) $KOLVIK \$popt \$copt "\$f" "\$o/\$b" >/dev/null ;;
    floor)  $FLOOR run "\$f" "\$side/\$b.raw" "\$o/\$b" ;;
    im)     $CONVERT "\$f" -dither None -remap $IN/\$pal-im.png "\$o/\$b" ;;
    im1)    $CONVERT -limit thread 1 "\$f" -dither None -remap $IN/\$pal-im.png "\$o/\$b" ;;
    gm)     $GM convert "\$f" +dither -map $IN/\$pal-im.png "\$o/\$b" ;;
    pil)    $PY $WORK/pilremap.py "\$f" $IN/\$pal-pil.png "\$o/\$b" default ;;
    pil9)   $PY $WORK/pilremap.py "\$f" $IN/\$pal-pil.png "\$o/\$b" 9 ;;
    esac
done
EOF

# The command line of TOOL on a large input; outputs go to out/.
largecmd() {  # tool input palette metric
    t=$1 i=$2 p=$3 m=$4
    src=$(inputfile "$i")
    o=$WORK/out/$i-$t-$p-$m.png
    case $t in
    kolvik) echo "$KOLVIK $(palargs "$p") $(metricarg "$m") $src $o" ;;
    floor)  echo "$FLOOR run $src $WORK/side/$i-$p-$m.raw $o" ;;
    im)     echo "$CONVERT $src -dither None -remap $IN/$p-im.png $o" ;;
    im1)    echo "$CONVERT -limit thread 1 $src -dither None -remap $IN/$p-im.png $o" ;;
    gm)     echo "$GM convert $src +dither -map $IN/$p-im.png $o" ;;
    pil)    echo "$PY $WORK/pilremap.py $src $IN/$p-pil.png $o default" ;;
    pil9)   echo "$PY $WORK/pilremap.py $src $IN/$p-pil.png $o 9" ;;
    esac
}
cmdfor() {  # the command of one case: large image or the sprite loop
    if [ "$2" = sprites ]; then echo "sh $WORK/batch.sh $1 $3 $4"; else largecmd "$@"; fi
}

# Times one case: hyperfine's median, and the peak RSS of each run taken by
# GNU time around the same command (for the sprite loop: its largest process).
# Each run is one hyperfine call, so that kolvik's and its floor's runs can
# alternate and a busy neighbour slows both alike.
timecase() {  # tool input palette metric runs
    key=$2-$1-$3-$4$(tskey)
    rss=$WORK/rss/$key.txt
    [ "${6:-}" = more ] || { : >"$rss"; rm -f "$WORK/json/$key".r*.json; }
    tr=0
    while [ $tr -lt "$5" ]; do
        tr=$((tr + 1))
        n=$(ls "$WORK/json" | grep -c "^$key\.r" || true)
        $NICE hyperfine -N --runs 1 --style none --export-json "$WORK/json/$key.r$((n + 1)).json" \
            "$(tsprefix)$TIME -f %M -a -o $rss $(cmdfor "$1" "$2" "$3" "$4")" >/dev/null 2>"$WORK/hyperfine.err" ||
            { cat "$WORK/hyperfine.err" >&2; exit 1; }
    done
}
timepair() {  # input palette metric runs: kolvik and floor, alternating
    timecase kolvik "$1" "$2" "$3" 0
    timecase floor "$1" "$2" "$3" 0
    pr=0
    while [ $pr -lt "$4" ]; do
        pr=$((pr + 1))
        timecase kolvik "$1" "$2" "$3" 1 more
        timecase floor "$1" "$2" "$3" 1 more
    done
}

# The floor's side file: kolvik's final image, dumped from kolvik's output.
makeside() {  # input palette metric
    mkdir -p "$WORK/side"
    if [ "$1" = sprites ]; then
        sh "$WORK/batch.sh" kolvik "$2" "$3"
        d=$WORK/side/sprites-$2-$3
        mkdir -p "$d"
        for f in "$WORK/out/sprites-kolvik-$2-$3"/*.png; do "$FLOOR" dump "$f" "$d/${f##*/}.raw"; done
    else
        $(largecmd kolvik "$1" "$2" "$3") >/dev/null
        "$FLOOR" dump "$WORK/out/$1-kolvik-$2-$3.png" "$WORK/side/$1-$2-$3.raw"
    fi
}

# The floor must write exactly kolvik's bytes, or it is not kolvik's floor.
checkfloor() {  # input palette metric
    if [ "$1" = sprites ]; then
        diff -r "$WORK/out/sprites-kolvik-$2-$3" "$WORK/out/sprites-floor-$2-$3" >/dev/null
    else
        cmp -s "$WORK/out/$1-kolvik-$2-$3.png" "$WORK/out/$1-floor-$2-$3.png"
    fi || { echo "floor output differs from kolvik's: $1 $2 $3" >&2; exit 1; }
}

started=$(date +%s)
for i in $INPUTS; do
    case $i in
    sprites) runs=$SPRITE_RUNS peerruns=$PEER_SPRITE_RUNS ;;
    pixelart) runs=$PIXELART_RUNS peerruns=$RUNS ;;
    *) runs=$RUNS peerruns=$RUNS ;;
    esac
    for p in $PALETTES; do
        for m in $METRICS; do
            makeside "$i" "$p" "$m"
            for TS in $PROCS; do
                say "$i, palette $p, $m, processors $TS: kolvik and its floor"
                timepair "$i" "$p" "$m" "$runs"
                checkfloor "$i" "$p" "$m"
            done
            TS=all
        done
        [ "$PEERS" = 1 ] || continue
        [ -z "$PEER_INPUTS" ] || echo "$PEER_INPUTS" | grep -qw "$i" || continue
        for t in im im1 gm pil pil9; do
            say "$i, palette $p: $t"
            timecase "$t" "$i" "$p" srgb "$peerruns"
        done
    done
done
elapsed=$(( $(date +%s) - started ))

# --- the table ---------------------------------------------------------------
say "writing $RESULTS"
$PY - "$WORK" "$RESULTS" "$elapsed" "$INPUTS" "$PALETTES" "$PEERS" "$KOLVIK" "$PROCS" "$METRICS" <<'EOF'
import datetime, json, os, re, statistics, subprocess, sys
from PIL import Image
work, results, elapsed, inputs, palettes, peers, kolvik, procs, metrics = sys.argv[1:10]
procs, metrics = procs.split(), metrics.split()
inputs, palettes = inputs.split(), palettes.split()
def med(key):  # the median over every run of every hyperfine call of key
    d = os.path.join(work, "json")
    t = [x for f in os.listdir(d) if f.startswith(key + ".r") and f.endswith(".json")
         for x in json.load(open(os.path.join(d, f)))["results"][0]["times"]]
    return statistics.median(t) if t else None
def runs(key):  # seconds of each hyperfine call of key, by its number
    d, t = os.path.join(work, "json"), {}
    for f in os.listdir(d):
        m = re.fullmatch(re.escape(key) + r"\.r(\d+)\.json", f)
        if m: t[int(m.group(1))] = json.load(open(os.path.join(d, f)))["results"][0]["times"][0]
    return t
def paired(kk, fk):  # median of kolvik's run k over the floor's run k, which ran just after it
    k, f = runs(kk), runs(fk)
    r = [k[n] / f[n] for n in k if n in f]
    return "%.3f" % statistics.median(r) if r else "–"
def rss(key):  # MiB, the largest of the runs
    p = os.path.join(work, "rss", key + ".txt")
    if not os.path.exists(p): return None
    v = [int(x) for x in open(p).read().split() if x.isdigit()]
    return max(v) / 1024 if v else None
def s(v): return "–" if v is None else ("%.3f" % v if v < 10 else "%.2f" % v)
def mb(v): return "–" if v is None else "%.0f" % v
def ratio(a, b): return "–" if a is None or b is None else "%.3f" % (a / b)
names = {"photo": "photo 4272x2848 JPEG (12.2 MP, with grain)", "photop": "photo 4272x2848 progressive JPEG (12.2 MP, with grain)", "photo20": "photo 5480x3653 JPEG (20.0 MP, upscaled, with grain)",
         "real20": "photograph 6028x3391 JPEG (20.4 MP, real)", "pixelart": "pixel art 4400x3344 PNG (14.7 MP, 16 colours)",
         "sprites": "1,000 sprites 16-128 px PNG (one process each)"}
size = {"photo": "photo.jpg", "photop": "photop.jpg", "photo20": "photo20.jpg", "real20": "real20.jpg", "pixelart": "pixelart.png"}
pals = {"builtin": "built-in 24", "p24": "24 (.gpl)", "p256": "256 (.pal)",
        "rgba": "none, as loaded (RGBA above 256 colours)", "t": "built-in 24, -t (RGBA)"}
out = []
out.append("Machine: %d cores (nproc), %s. Date: %s. This run of the script: %d min." % (
    os.cpu_count(), subprocess.run(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"],
    capture_output=True, text=True).stdout.strip(), datetime.date.today().isoformat(), int(elapsed) // 60))
out.append("")
out.append("### kolvik against its floor (decode + encode of the same final image)")
out.append("")
out.append("Median wall time of the runs, kolvik's and the floor's alternating; peak memory is the largest max RSS "
           "of those runs (GNU time; for the sprite loop, its largest process). Bound = image buffer + index buffer "
           "(5 bytes a pixel) + 20 MiB; libpng's own is under 1 MiB. Paired: the median, over the runs, of kolvik's time "
           "over that of the floor's run just after it, which cancels a slow change in the machine's other load.")
out.append("")
out.append("| input | palette | metric | floor s | kolvik s | kolvik/floor | paired | floor MiB | kolvik MiB | kolvik − floor MiB | bound MiB |")
out.append("|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|")
for i in inputs:
    bound = None
    if i in size:
        w, h = Image.open(os.path.join(work, "in", size[i])).size
        bound = 5 * w * h / 2**20 + 20
    for p in palettes:
        for m in metrics:
            fk, kk = "%s-floor-%s-%s" % (i, p, m), "%s-kolvik-%s-%s" % (i, p, m)
            f, k = med(fk), med(kk)
            if f is None and k is None: continue
            fr, kr = rss(fk), rss(kk)
            out.append("| %s | %s | %s | %s | %s | **%s** | %s | %s | %s | %s | %s |" % (
                names[i], pals[p], "CIE76" if m == "cie76" else "sRGB", s(f), s(k), ratio(k, f), paired(kk, fk),
                mb(fr), mb(kr),
                "–" if fr is None or kr is None else "%+.1f" % (kr - fr), mb(bound) if bound else "–"))
if peers == "1":
    out.append("")
    out.append("### peers against kolvik (sRGB; the peers have only their own metric)")
    out.append("")
    out.append("Each cell: median s / peak MiB / tool ÷ kolvik. ImageMagick `convert IN -dither None -remap PAL.png OUT` "
               "(all cores, and `-limit thread 1`), GraphicsMagick `gm convert IN +dither -map PAL.png OUT`, Pillow "
               "`quantize(palette=…, dither=Image.Dither.NONE)` saved at its default level and at level 9, one "
               "interpreter per image.")
    out.append("")
    tools = [("im", "ImageMagick"), ("im1", "ImageMagick 1 thread"), ("gm", "GraphicsMagick"), ("pil", "Pillow"),
             ("pil9", "Pillow level 9")]
    out.append("| input | palette | kolvik | " + " | ".join(t[1] for t in tools) + " |")
    out.append("|---|---|---:|" + "---:|" * len(tools))
    for i in inputs:
        for p in palettes:
            kk = "%s-kolvik-%s-srgb" % (i, p)
            k = med(kk)
            if k is None: continue
            row = ["%s s / %s" % (s(k), mb(rss(kk)))]
            for t, _ in tools:
                tk = "%s-%s-%s-srgb" % (i, t, p)
                v = med(tk)
                row.append("–" if v is None else "%s / %s / **%s**" % (s(v), mb(rss(tk)), ratio(v, k)))
            out.append("| %s | %s | %s |" % (names[i], pals[p], " | ".join(row)))
table = "\n".join(out) + "\n"
# The encoder's table: kolvik against its floor on each processor setting,
# every output checked identical to the floor's (the script stops otherwise).
enc = ["Each row: kolvik and its floor alternating under the same processor setting (`taskset -c LIST`, or all "
       "processors); paired = median of kolvik's run over the floor's run just after it, with the lowest and "
       "highest of those ratios; every kolvik output was byte for byte the floor's (libpng's). Peers on all "
       "processors, sRGB: ImageMagick `convert -dither None -remap` and Pillow `quantize` saved at its default level.",
       "", "| input | palette | metric | processors | floor s | kolvik s | kolvik/floor | paired (low–high) | "
       "kolvik − floor MiB | same bytes | ImageMagick s | Pillow s |", "|---|---|---|---|---:|---:|---:|---:|---:|---|---:|---:|"]
for i in inputs:
    for p in palettes:
        for m in metrics:
            for ts in procs:
                suf = "" if ts == "all" else "@" + ts.replace(",", "+")
                fk, kk = "%s-floor-%s-%s%s" % (i, p, m, suf), "%s-kolvik-%s-%s%s" % (i, p, m, suf)
                f, k = med(fk), med(kk)
                if f is None or k is None: continue
                kr, fr = runs(kk), runs(fk)
                r = sorted(kr[n] / fr[n] for n in kr if n in fr)
                pr = "%.3f (%.3f–%.3f)" % (statistics.median(r), r[0], r[-1]) if r else "–"
                fm, km = rss(fk), rss(kk)
                im = med("%s-im-%s-srgb" % (i, p)) if ts == "all" and m == "srgb" else None
                pil = med("%s-pil-%s-srgb" % (i, p)) if ts == "all" and m == "srgb" else None
                enc.append("| %s | %s | %s | %s | %s | %s | **%s** | %s | %s | yes | %s | %s |" % (
                    names[i], pals[p], "CIE76" if m == "cie76" else "sRGB", ts, s(f), s(k), ratio(k, f), pr,
                    "–" if fm is None or km is None else "%+.1f" % (km - fm), s(im), s(pil)))
enctable = "\n".join(enc) + "\n"
text = open(results).read() if os.path.exists(results) else "# Whole-run benchmark\n"
for begin, end, body in (("<!-- run.sh: table begins -->", "<!-- run.sh: table ends -->", table),
                         ("<!-- run.sh: encoder table begins -->", "<!-- run.sh: encoder table ends -->", enctable)):
    if begin not in text: text += "\n%s\n%s\n" % (begin, end)
    text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: begin + "\n" + body + end, text, flags=re.S)
open(results, "w").write(text)
print(table)
print(enctable)
EOF
