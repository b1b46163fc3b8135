#!/bin/sh
# Regenerates the committed PNG artwork from the SVG sources in art/.
# Needs rsvg-convert (Debian: librsvg2-bin); the build itself uses only the PNGs.
set -eu

art=$(cd "$(dirname "$0")/../art" && pwd)
command -v rsvg-convert >/dev/null 2>&1 || {
    echo "render-art.sh: rsvg-convert not found (apt-get install librsvg2-bin)" >&2
    exit 1
}

render() { # svg width height output
    rsvg-convert --width "$2" --height "$3" --keep-aspect-ratio "$art/$1" --output "$art/$4"
}

render kep.svg 107 84 kep.png
render kep2.svg 537 204 kep2.png
render zomar.svg 64 64 icon.png
mkdir -p "$art/icons"
for size in 16 22 24 32 48 64 128 256; do
    render zomar.svg "$size" "$size" "icons/zomar-$size.png"
done
