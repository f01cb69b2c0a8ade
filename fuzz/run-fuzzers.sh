#!/bin/sh
# run-fuzzers.sh BIN WORK [libFuzzer options...]  (make fuzz)
# Runs every driver fuzz_NAME in BIN at once, each from fuzz/corpus/NAME into WORK/NAME
# (its corpus grows there from run to run), then prints each one's executions and
# whether it found anything. Exits 1 if any did.
set -u
bin=$1 work=$2
shift 2
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$work"
pids=""
for driver in "$bin"/fuzz_*; do
  name=${driver##*/fuzz_}
  "$here/run-fuzzer.sh" "$driver" "$here/corpus/$name" "$work/$name" "$@" >"$work/$name.log" 2>&1 &
  pids="$pids $!:$name"
done
failed=0
for entry in $pids; do
  pid=${entry%%:*} name=${entry#*:}
  if wait "$pid"; then verdict="no finding"; else verdict="FINDING (see $work/$name.log, $work/$name/crashes/)"; failed=1; fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log" | tail -1)
  printf '%-16s %12s executions  %s\n' "$name" "${runs:-?}" "$verdict"
done
exit $failed
