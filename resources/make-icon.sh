#!/usr/bin/env bash
# Draws resources/quarn.ico from the page's emblem media/quarn.svg: one icon group of seven
# images (256, 128, 64, 48, 32, 24 and 16 pixels square, 32 bits per pixel with alpha), the
# 256-pixel one stored as PNG, the others as plain bitmaps. Run it after the emblem changes and
# commit the result; the build only reads quarn.ico.
#   needs rsvg-convert (librsvg2-bin) and icotool (icoutils)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
svg="$here/../media/quarn.svg"
out="$here/quarn.ico"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

bitmaps=()
for size in 256 128 64 48 32 24 16; do
  # Always RGBA, so that icotool writes 32-bit images with an alpha channel.
  rsvg-convert --width "$size" --height "$size" --keep-aspect-ratio --background-color none \
    --format png --output "$work/$size.png" "$svg"
  [ "$size" = 256 ] || bitmaps+=("$work/$size.png")
done
icotool --create --output "$work/quarn.ico" --raw="$work/256.png" "${bitmaps[@]}"

# Seven 32-bit images, or nothing is written.
listing=$(icotool --list "$work/quarn.ico")
count=$(grep -c -- '--icon' <<<"$listing")
if [ "$count" != 7 ] || grep -- '--icon' <<<"$listing" | grep -vq -- '--bit-depth=32'; then
  printf 'make-icon.sh: unexpected icon images:\n%s\n' "$listing" >&2
  exit 1
fi
mv "$work/quarn.ico" "$out"
printf '%s\n' "$listing"
