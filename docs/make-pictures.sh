#!/bin/sh
# Makes the README's pictures with kolvik itself, from the files in examples/.
# Run it from anywhere after a build:  sh docs/make-pictures.sh [path/to/kolvik]
# tests/docs_test.cpp reads the kolvik lines below, runs each one and checks
# that the picture in docs/ is what kolvik writes today.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$root/build/kolvik}")
cd "$root"
kolvik() { "$bin" "$@" >/dev/null; }

# The built-in palette: its 24 colours as swatches, which remapping leaves as they are
kolvik examples/builtin24.png docs/builtin-palette.png

# The sprite: built-in palette and a palette file, RGB and CIE76 distance
kolvik examples/sprite.png docs/sprite-builtin.png
kolvik -c examples/sprite.png docs/sprite-builtin-cie76.png
kolvik -p examples/palettes/kolvik16.gpl examples/sprite.png docs/sprite-kolvik16.png
kolvik -c -p examples/palettes/kolvik16.gpl examples/sprite.png docs/sprite-kolvik16-cie76.png
kolvik -g examples/sprite.png docs/sprite-ramps.png

# The landscape: the same, then one palette file of each format
kolvik examples/landscape.png docs/landscape-builtin.png
kolvik -c examples/landscape.png docs/landscape-builtin-cie76.png
kolvik -p examples/palettes/kolvik16.gpl examples/landscape.png docs/landscape-kolvik16.png
kolvik -c -p examples/palettes/kolvik16.gpl examples/landscape.png docs/landscape-kolvik16-cie76.png
kolvik -g examples/landscape.png docs/landscape-ramps.png
kolvik -p examples/palettes/dusk8.pal examples/landscape.png docs/landscape-dusk8.png
kolvik -p examples/palettes/pastel.txt examples/landscape.png docs/landscape-pastel.png
kolvik -p examples/palettes/sepia.aco examples/landscape.png docs/landscape-sepia.png
kolvik -p examples/palettes/ocean.ase examples/landscape.png docs/landscape-ocean.png
kolvik -p examples/palettes/moss4.gif examples/landscape.png docs/landscape-moss4.png
kolvik -p examples/palettes/strip8.png examples/landscape.png docs/landscape-strip8.png
kolvik -m 4 -p examples/palettes/strip8.png examples/landscape.png docs/landscape-strip8-m4.png

# An animated GIF: its frames come out stacked top to bottom
kolvik -p examples/palettes/moss4.gif examples/bounce.gif docs/bounce-moss4.png
kolvik -g examples/bounce.gif docs/bounce-ramps.png

# Dithering: the landscape by error diffusion and by position, in both
# palettes; the bouncing ball's frames by position, which keeps its pattern
# in place from frame to frame, and diffused each on its own
kolvik -d examples/landscape.png docs/landscape-builtin-d.png
kolvik -b examples/landscape.png docs/landscape-builtin-b.png
kolvik -d -p examples/palettes/kolvik16.gpl examples/landscape.png docs/landscape-kolvik16-d.png
kolvik -b -p examples/palettes/kolvik16.gpl examples/landscape.png docs/landscape-kolvik16-b.png
kolvik -b -p examples/palettes/moss4.gif examples/bounce.gif docs/bounce-moss4-b.png
kolvik -d -p examples/palettes/moss4.gif examples/bounce.gif docs/bounce-moss4-d.png

# Pixel art of a few colours in ramps of six hues: what a ramp sheet is for
kolvik -g examples/potions.png docs/potions-ramps.png
