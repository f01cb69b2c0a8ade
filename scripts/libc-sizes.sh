#!/usr/bin/env bash
# Builds the image with each candidate C library and prints what each costs.
set -euo pipefail
cd "$(dirname "$0")/.."
for libc in picolibc newlib-nano; do
  dir=build/libc-$libc
  cmake -S firmware -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/arm-none-eabi.cmake" \
        -DBEAMDRAW_LIBC=$libc >/dev/null
  cmake --build "$dir" >/dev/null
  echo "== $libc"
  arm-none-eabi-size -A "$dir/Beamdraw.elf" | awk '$1 ~ /^\.(isr_vector|text|data|bss|tbss)$/ {print "  " $1, $2}'
done
