#!/usr/bin/env bash
# Writes the previews of the sender's test pictures that the README shows (docs/pictures/):
# what the device draws for each, by beamdraw-send image --preview, at twice its size.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
send="${1:-$root/build/bin/beamdraw-send}"
out="$root/docs/pictures"
pictures="$root/tests/send/pictures"
mkdir -p "$out"
preview() {  # NAME PICTURE OPTIONS...
  local name="$1" picture="$2"
  shift 2
  timeout -k 5 120 "$send" image "$pictures/$picture" --preview "$out/$name.png" --preview-scale 2 "$@" 2>/dev/null
}
for mode in none stripes ordered diffusion; do
  preview "photo-$mode" photo.jpg --dither "$mode"
  preview "gradient-$mode" gradient.png --dither "$mode"
done
preview photo-budget-2s photo.jpg --budget 2s
preview gradient-budget-2s gradient.png --budget 2s
preview logo logo.webp
preview logo-budget logo.webp --budget 430ms   # ImageMagick's air time for it (make bench)
preview drawing drawing.gif
preview drawing-area drawing.gif --resample area --budget 445ms
preview screenshot screenshot.bmp
ls -l "$out"
