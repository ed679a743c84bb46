#!/bin/sh
# Runs two kolvik binaries over the same inputs and settings and says whether
# every output (file bytes, stdout, stderr, status) is the same. For changes
# that must not change one byte:
#   sh scripts/sameoutput.sh old/kolvik build/kolvik [more inputs...]
# Inputs: examples/, ../shared/corpus/images when present, and any given.
# Settings: the built-in palette, a 16-colour and a 256-colour palette file,
# each by RGB distance and by CIE76, and -t. Then every palette file of
# examples/palettes and ../shared/corpus/palettes, with -v, on two examples.
set -u
old=$(realpath "$1"); new=$(realpath "$2"); shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d); trap 'rm -rf "$work"' EXIT
# A 256-colour JASC-PAL palette of fixed pseudo-random colours.
awk 'BEGIN { print "JASC-PAL"; print "0100"; print 256; s = 12345;
  for (i = 0; i < 256; i++) { s = (s * 1103515245 + 12345) % 2147483648; printf "%d %d %d\r\n", s % 256, int(s / 256) % 256, int(s / 65536) % 256 } }' \
  | sed 's/$/\r/' > "$work/p256.pal"
list="$work/inputs"
find "$root/examples" -maxdepth 1 -type f \( -name '*.png' -o -name '*.gif' \) > "$list"
[ -d "$root/../shared/corpus/images" ] && find "$root/../shared/corpus/images" -type f >> "$list"
for f in "$@"; do echo "$f" >> "$list"; done
runs=0; diffs=0
pals="$work/palettes"
find "$root/examples/palettes" -type f > "$pals"
[ -d "$root/../shared/corpus/palettes" ] && find "$root/../shared/corpus/palettes" -type f | sort >> "$pals"
# One line a run: the options, '|', the input.
runlist="$work/runs"
while IFS= read -r in; do
  for opts in "" "-c" "-p $root/examples/palettes/kolvik16.gpl" "-c -p $root/examples/palettes/kolvik16.gpl" \
              "-p $work/p256.pal" "-c -p $work/p256.pal" "-t" "-g"; do
    printf '%s|%s\n' "$opts" "$in"
  done
done < "$list" > "$runlist"
while IFS= read -r pal; do
  for in in "$root/examples/sprite.png" "$root/examples/landscape.png"; do
    printf '%s|%s\n' "-v -p $pal" "$in"
  done
done < "$pals" >> "$runlist"
while IFS='|' read -r opts in; do
    for which in old new; do
      eval bin=\$$which
      # shellcheck disable=SC2086
      "$bin" $opts "$in" "$work/$which.png" > "$work/$which.out" 2> "$work/$which.err"
      echo $? > "$work/$which.rc"
      sed "s|$work/$which.png|OUT|g" "$work/$which.err" > "$work/$which.err2"
    done
    runs=$((runs + 1))
    same=1
    cmp -s "$work/old.out" "$work/new.out" || same=0
    cmp -s "$work/old.err2" "$work/new.err2" || same=0
    cmp -s "$work/old.rc" "$work/new.rc" || same=0
    if [ -e "$work/old.png" ] || [ -e "$work/new.png" ]; then cmp -s "$work/old.png" "$work/new.png" || same=0; fi
    [ $same = 1 ] || { diffs=$((diffs + 1)); echo "differs: $opts $in"; }
    rm -f "$work/old.png" "$work/new.png"
done < "$runlist"
echo "$runs runs, $diffs differ"
[ $diffs = 0 ]
