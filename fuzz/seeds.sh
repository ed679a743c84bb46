#!/bin/sh
# Builds the seed folder of each fuzz target in $1 (default build-fuzz/seeds)
# from the project's examples and, when present, ../shared/corpus. Seeds are
# made at run time and never committed.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build-fuzz/seeds}
corpus=$root/../shared/corpus
rm -rf "$out"
mkdir -p "$out/palette" "$out/comment" "$out/run" "$out/encode"

# prefix CONTROLBYTES(octal escapes) FILE DEST: the target's control bytes, then the file
prefix() { { printf "$1"; cat "$2"; } >"$3"; }

n=0
seed() {
    f=$1
    n=$((n + 1))
    base=$n-$(basename "$f")
    # palette: limit 256 (byte 254), name ".aco" for ACO files, plain otherwise, verbose
    case $f in
    *.aco) prefix '\376\005' "$f" "$out/palette/$base" ;;
    *) prefix '\376\004' "$f" "$out/palette/$base" ;;
    esac
    case $2 in
    image)
        # run: built-in palette by sRGB, and ramps
        prefix '\000' "$f" "$out/run/$base"
        prefix '\002' "$f" "$out/run/g-$base"
        # and both dithered remaps (-d, -b)
        prefix '\010' "$f" "$out/run/d-$base"
        prefix '\020' "$f" "$out/run/b-$base"
        cp "$f" "$out/comment/$base"
        # encode: any bytes are rows; the image's first bytes make a start
        head -c 20000 "$f" >"$out/encode/$base"
        ;;
    esac
}

for f in "$root"/examples/*; do [ -f "$f" ] && seed "$f" image; done
if [ -d "$corpus" ]; then
    # The corpus names hold no blanks.
    for f in $(find "$corpus/palettes" -type f | sort); do seed "$f" palette; done
    # Large images only slow the run target down; the cap skips them anyway.
    for f in $(find "$corpus/images" -type f -size -200k | sort); do seed "$f" image; done
fi
for t in palette comment run encode; do
    [ -d "$root/fuzz/regress/$t" ] && find "$root/fuzz/regress/$t" -type f ! -name README -exec cp {} "$out/$t/" \;
done
echo "seeds: $(ls "$out/palette" | wc -l) palette, $(ls "$out/comment" | wc -l) comment, $(ls "$out/run" | wc -l) run, $(ls "$out/encode" | wc -l) encode"
