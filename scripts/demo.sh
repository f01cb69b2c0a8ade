#!/usr/bin/env bash
# make demo: runs the image in the simulator on the demo script and says where the
# screen's picture is. The Makefile has built everything before this runs.
set -euo pipefail
cd "$(dirname "$0")/.."

sim=build/bin/beamdraw-sim
image=build/firmware/Beamdraw.elf
for needed in "$sim" "$image"; do
  if [ ! -e "$needed" ]; then
    echo "demo: $needed is missing: run 'make demo' (it builds it first)" >&2
    exit 1
  fi
done

"$sim" "$image" examples/demo.txt --png build/demo.png --scale 4
echo
echo "demo: the screen is in $(pwd)/build/demo.png"
