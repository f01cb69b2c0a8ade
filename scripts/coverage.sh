#!/usr/bin/env bash
# make coverage: the image's coverage by the suite.
#   scripts/coverage.sh [--quick] [BIN FIRMWARE OUT HOST]
#   (defaults build/bin, build/firmware, build/coverage, build/host)
# Every process of the suite that runs the image (the firmware rig's tests, beamdraw-sim, the
# soak) writes a tracefile of its own into OUT/runs, as BEAMDRAW_COVERAGE_DIR asks; they are
# merged into OUT/beamdraw.info, genhtml shows the application's sources in OUT/index.html,
# and every line and branch direction of firmware/ must have run or be listed in
# tests/coverage/unreachable.txt with the reason it cannot run on the device.
# --quick runs a few firmware tests and the demo instead of the suite and reports without
# the check: the suite's own test that this script works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
quick=0
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
bin=$(realpath -m "${1:-$root/build/bin}")
firmware=$(realpath -m "${2:-$root/build/firmware}")
out=$(realpath -m "${3:-$root/build/coverage}")
host=$(realpath -m "${4:-$root/build/host}")
image=$firmware/Beamdraw.elf
for needed in "$bin/beamdraw-coverage" "$bin/beamdraw-sim" "$image"; do
  if [ ! -e "$needed" ]; then
    echo "coverage: $needed is missing: run 'make coverage' (it builds it first)" >&2
    exit 1
  fi
done

rm -rf "$out"
mkdir -p "$out/runs"
if [ $quick = 1 ]; then
  BEAMDRAW_COVERAGE_DIR=$out/runs timeout -k 5 120 "$bin/firmware_tests" --gtest_filter='Interpreter*' >"$out/tests.log"
  BEAMDRAW_COVERAGE_DIR=$out/runs timeout -k 5 120 "$bin/beamdraw-sim" "$image" "$root/examples/demo.txt" >"$out/demo.log"
else
  BEAMDRAW_COVERAGE_DIR=$out/runs ctest --test-dir "$host" --output-on-failure -j "${JOBS:-$(nproc)}"
fi

shopt -s nullglob
runs=("$out"/runs/*.info)
if [ ${#runs[@]} -eq 0 ]; then
  echo "coverage: no process wrote a tracefile into $out/runs" >&2
  exit 1
fi
"$bin/beamdraw-coverage" merge --image "$image" --output "$out/beamdraw.info" "${runs[@]}"
# The report shows the application's own sources (the C library's lines are in beamdraw.info
# under the paths it was built in, which this machine does not have).
lcov --quiet --rc lcov_branch_coverage=1 --extract "$out/beamdraw.info" "$root/firmware/*" \
  --output-file "$out/firmware.info"
genhtml --quiet --branch-coverage --demangle-cpp --title "Beamdraw image, covered by the suite" \
  --output-directory "$out" "$out/firmware.info"
check=("$bin/beamdraw-coverage" check --sources "$root/firmware" --unreachable "$root/tests/coverage/unreachable.txt"
       "$out/beamdraw.info")
if [ $quick = 1 ]; then "${check[@]}" || true; else "${check[@]}"; fi
echo "coverage: the report is in $out/index.html"
