#!/bin/sh
# Draws the program's icon: the "NO FACE" emblem (emblem.mvg) at 256 px,
# labelled at the sizes where the label can be read, and packs the seven
# sizes into one .ico at 8 bits per channel.
#   make-icon.sh <ImageMagick convert> <font file> <output .ico>
set -eu
convert=$1 font=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/lq-icon.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$convert" -background none "mvg:$here/emblem.mvg" "PNG32:$work/plain.png"
# Label: centred at (0, 0.27 S) below the eye, bold, 0.075 S high.
"$convert" "$work/plain.png" -font "$font" -pointsize 19.2 -fill white -gravity center \
  -annotate +0+69 'NO FACE' "PNG32:$work/labelled.png"

set --
for size in 256 128 64 48 32 24 16; do
  src=$work/labelled.png
  # Below 64 px the label would be a grey smear.
  [ "$size" -lt 64 ] && src=$work/plain.png
  "$convert" "$src" -filter Lanczos -resize "${size}x${size}" -depth 8 "PNG32:$work/$size.png"
  set -- "$@" "$work/$size.png"
done
# The 256 px image is stored as PNG inside the .ico: keep it 8-bit RGBA
# rather than the grey+alpha ImageMagick would pick for this picture.
"$convert" "$@" -depth 8 -define png:color-type=6 -define png:bit-depth=8 "$out.tmp.ico"
mv "$out.tmp.ico" "$out"
