#!/usr/bin/env bash
# Draws the sender's test pictures from primitives with ImageMagick (one in each format the
# sender reads) into tests/send/pictures/. They are kept in the repository; run this only
# to change them, and keep them small. The shapes of the line drawing are listed again in
# tests/send/picture_stages_test.cpp, which checks that every stroke reaches the screen.
set -euo pipefail
out="${1:-$(dirname "$0")/../tests/send/pictures}"
mkdir -p "$out"
im=/usr/bin/convert

# A photo: sky, sun, textured hills, a house, some noise and blur as a camera gives, JPEG.
"$im" -size 320x240 gradient:'#4f86d0'-'#e6eefc' \
  \( -size 320x110 -seed 11 plasma:'#2f6e22'-'#9c8a3c' -blur 0x1.2 \) -geometry +0+130 -composite \
  -fill '#ffd020' -draw 'circle 250,62 250,88' \
  -fill '#7a2418' -draw 'polygon 52,160 96,118 140,160' \
  -fill '#d6c6a8' -draw 'rectangle 62,160 130,214' \
  -fill '#3a2a20' -draw 'rectangle 88,182 104,214' \
  -fill '#9fc4e8' -draw 'rectangle 110,170 124,184' \
  -attenuate 0.25 +noise Gaussian -blur 0x0.6 -quality 82 -strip "$out/photo.jpg"

# A gradient scene: red, yellow, blue and white blended across, PNG.
"$im" -size 192x128 xc: -sparse-color Bilinear '0,0 #e01010 191,0 #ffe000 0,127 #1830c0 191,127 #ffffff' \
  -depth 8 -strip "$out/gradient.png"

# A logo with text: an emblem in red and blue, the name in black, a green line below, WebP.
"$im" -size 320x160 xc:white \
  -fill '#d81e1e' -draw 'circle 62,80 62,26' \
  -fill '#1e3cd8' -draw 'rectangle 40,58 84,102' \
  -fill black -font DejaVu-Sans-Bold -pointsize 34 -draw 'text 124,90 "Beamdraw"' \
  -fill '#18a030' -font DejaVu-Sans -pointsize 19 -draw 'text 128,124 "draws by light"' \
  -define webp:lossless=true -strip "$out/logo.webp"

# A line drawing, 4:1 over the screen: strokes two pixels wide (one is one pixel), GIF.
"$im" -size 512x512 xc:white -fill none -stroke black -strokewidth 2 \
  -draw 'rectangle 40,40 200,160' \
  -draw 'circle 360,120 360,40' \
  -draw 'polyline 120,260 144,330 216,330 158,372 180,444 120,400 60,444 82,372 24,330 96,330 120,260' \
  -draw 'line 260,300 480,300' -draw 'line 260,300 370,470' -draw 'line 480,300 370,470' \
  -stroke '#d01010' -draw 'line 30,490 490,490' \
  -stroke black -strokewidth 1 -draw 'line 250,40 250,200' \
  -colors 16 -strip "$out/drawing.gif"

# A screenshot: the live view's check and device panels at their own pixels, BMP (4-bit: Leptonica reads no RLE).
"$im" "$(dirname "$0")/../docs/live-view.png" -crop 384x288+628+140 +repage +dither -colors 16 \
  -type Palette BMP3:"$out/screenshot.bmp"
ls -l "$out"
