#!/usr/bin/env bash
# make flash: writes Beamdraw.bin into TaveloOS's application slot (0x08006000..0x08009FFF)
# through an ST-Link with Debian's openocd. The image is checked against the slot first, so
# nothing is written that would not fit.
#   scripts/flash.sh [Beamdraw.bin]      DRY_RUN=1 prints the exact command instead
set -euo pipefail

readonly slot_start=0x08006000
readonly slot_size=16384

bin=${1:-build/firmware/Beamdraw.bin}
if [ ! -f "$bin" ]; then
  echo "flash: $bin is missing: build the image first (make firmware)" >&2
  exit 1
fi
size=$(stat -c %s "$bin")
if [ "$size" -eq 0 ] || [ "$size" -gt "$slot_size" ]; then
  echo "flash: $bin is $size bytes; the application slot at $slot_start holds 1..$slot_size: nothing written" >&2
  exit 1
fi

# openocd's own configuration for the ST-Link and the STM32F1 family; `program` erases only
# the pages the image covers, so TaveloOS below the slot stays as it is.
bin_path=$(realpath "$bin")
cmd=(openocd -f interface/stlink.cfg -f target/stm32f1x.cfg
     -c "program {$bin_path} $slot_start verify reset exit")

# The command as a shell reads it: words with spaces or quotes go in single quotes.
quoted() {
  local out=() word
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=+-]+$ ]]; then out+=("$word"); else out+=("'${word//\'/\'\\\'\'}'"); fi
  done
  echo "${out[*]}"
}

if [ -n "${DRY_RUN:-}" ]; then
  quoted "${cmd[@]}"
  exit 0
fi
if ! command -v openocd >/dev/null; then
  echo "flash: openocd is missing: install Debian's openocd (sudo apt-get install openocd), or run" >&2
  echo "       make flash DRY_RUN=1 and write $bin at $slot_start with your own programmer" >&2
  exit 1
fi
echo "flash: writing $bin ($size of $slot_size bytes) at $slot_start"
exec "${cmd[@]}"
