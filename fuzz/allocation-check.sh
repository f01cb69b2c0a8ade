#!/usr/bin/env bash
# fuzz/allocation-check.sh DRIVER SEEDS   (the sanitizer suite: Fuzz.firmware_stream.AllocationsBalance)
# An input run again frees all it allocates. libFuzzer takes a run that leaves more
# allocations than it freed for a leak, runs it again and, if it still does, scans the whole
# heap for one: with the engine's heap that costs tens of milliseconds, and for every input
# it would slow the campaign under AddressSanitizer some twenty times. Each seed, and an input
# of each kind the first byte tells apart (the button at the end, a pause, a stretched
# command, another clock at set-up), is run three times with libFuzzer's allocation trace:
# the last run must free as much as it allocates.
set -euo pipefail
driver=$1 seeds=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '\004ClearLCD\000'                   >"$work/button"
printf '\200Print(1,2,Hi)\377Line(1,2,3,4)\000' >"$work/pause"
printf '\370Print(1,2,long)\000'            >"$work/stretched"
printf '\050PixelRED(1,1)\000'              >"$work/clock"
failed=0
for input in "$seeds"/* "$work"/*; do
  last=$(timeout -k 5 120 "$driver" -runs=3 -trace_malloc=1 "$input" 2>&1 | grep '^MallocFreeTracer: STOP' | tail -1)
  case $last in
    *"(same)"*) echo "${input##*/}: $last" ;;
    *) echo "${input##*/}: its third run does not free what it allocates: ${last:-no trace}" >&2; failed=1 ;;
  esac
done
exit $failed
