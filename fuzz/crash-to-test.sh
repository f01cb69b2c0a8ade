#!/usr/bin/env bash
# fuzz/crash-to-test.sh DRIVER CRASH SEEDS   (make fuzz-crash FUZZER=NAME CRASH=FILE)
# Turns a failing input into a test case: checks that DRIVER still fails on CRASH, minimises
# it with libFuzzer (-minimize_crash=1: the smallest input that still fails) and puts it into
# the driver's seed corpus SEEDS as crash-<sha1>, which the suite's short run of the fuzzer
# (Fuzz.NAME) replays first: the suite fails on it until the fault is fixed, and guards
# against its return afterwards.
set -euo pipefail
driver=$1 crash=$2 seeds=$3
[ -f "$crash" ] || { echo "fuzz-crash: $crash is no file" >&2; exit 2; }
[ -d "$seeds" ] || { echo "fuzz-crash: $seeds is no seed folder" >&2; exit 2; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if timeout -k 5 120 "$driver" "$crash" >"$scratch/replay.log" 2>&1; then
  echo "fuzz-crash: $(basename "$driver") does not fail on $crash (fixed already?); nothing added" >&2
  exit 1
fi
timeout -k 5 600 "$driver" -minimize_crash=1 -max_total_time=120 -exact_artifact_path="$scratch/minimal" "$crash" \
  >"$scratch/minimize.log" 2>&1 || true
[ -s "$scratch/minimal" ] || cp "$crash" "$scratch/minimal"
if timeout -k 5 120 "$driver" "$scratch/minimal" >/dev/null 2>&1; then cp "$crash" "$scratch/minimal"; fi
name=crash-$(sha1sum "$scratch/minimal" | cut -c1-40)
cp "$scratch/minimal" "$seeds/$name"
echo "fuzz-crash: $seeds/$name ($(wc -c <"$seeds/$name") bytes, from $(wc -c <"$crash")): the suite's" \
     "short run of the fuzzer replays it first and fails until the fault is fixed; commit it with the fix"
