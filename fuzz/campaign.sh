#!/usr/bin/env bash
# fuzz/campaign.sh ASAN_BIN PLAIN_BIN WORK SECONDS COMPARE_RUNS [KEEP]   (make fuzz)
#
# A fuzzing campaign as figures, the runs at once for SECONDS each, but never more at once
# than FUZZ_JOBS (default: the machine's cores): a run's executions a second are a figure of
# one core, which runs that share a core would divide between them. Runs beyond that wait
# for a place (on a 2-core machine the campaign takes some six times SECONDS):
#   - every sanitizer-built driver fuzz_NAME of ASAN_BIN from its seeds (fuzz/corpus/NAME, and
#     KEEP/NAME when kept corpora are given), its corpus growing in WORK/asan/NAME from run
#     to run;
#   - the plain (no sanitizer) firmware_stream from its seeds, in WORK/plain/firmware_stream;
#   - the plain firmware_stream from an empty corpus (WORK/campaign, afresh each time), whose
#     corpus is then replayed for the image's lines and branch directions and set against
#     the suite's coverage (make coverage's build/coverage/beamdraw.info).
# Then the feedback comparison: the plain firmware_stream from an empty corpus for
# COMPARE_RUNS executions (seed 1), with the image's edges fed to libFuzzer and without,
# side by side. It prints, per fuzzer, executions, executions per second, the image's edges
# reached and the corpus size, and exits 1 if any run found something (the input is in its
# crashes/ folder; make fuzz-crash turns it into a test case).
set -u
asan_bin=$1 plain_bin=$2 work=$3 seconds=$4 compare_runs=$5 keep=${6:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
mkdir -p "$work"

dict_of() { [ -f "$here/$1.dict" ] && echo "-dict=$here/$1.dict"; }
options_of() { [ -f "$here/$1.options" ] && grep -v '^#' "$here/$1.options"; }
stat_of() { sed -n "s/^stat::$2: *//p" "$1" | tail -1; }

jobs_at_once=${FUZZ_JOBS:-$(nproc)}
case $jobs_at_once in
  '' | *[!0-9]* | 0) echo "fuzz: FUZZ_JOBS must be a number of runs at once, 1 or more (not '$jobs_at_once')" >&2; exit 2 ;;
esac
declare -A ended  # pid -> exit status of a run reaped while waiting for a place
# Waits for one of the runs to end, keeping its status.
reap_one() {
  local pid status
  wait -n -p pid
  status=$?
  [ -n "${pid:-}" ] && ended[$pid]=$status
}
# The status of the run `pid`, waiting for it if it still runs.
status_of() {
  if [ -n "${ended[$1]+set}" ]; then return "${ended[$1]}"; fi
  wait "$1"
}

# NAME LABEL DRIVER WORKDIR [libFuzzer options and seed folders]: new inputs go to the
# first folder libFuzzer is given, WORKDIR/corpus, never to the seeds.
start() {
  local name=$1 label=$2 driver=$3 dir=$4
  shift 4
  mkdir -p "$dir/corpus" "$dir/crashes"
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do reap_one; done
  "$driver" "$dir/corpus" -artifact_prefix="$dir/crashes/" -print_final_stats=1 $(dict_of "$name") $(options_of "$name") "$@" \
    >"$dir.log" 2>&1 &
  runs+=("$!:$label:$name:$dir")
}

runs=()
for driver in "$asan_bin"/fuzz_*; do
  name=${driver##*/fuzz_}
  [ -f "$here/${name}_fuzzer.cpp" ] || continue  # a test program of fuzz/ (fuzz_harness_tests), no fuzzer
  seeds=("$here/corpus/$name")
  [ -n "$keep" ] && [ -d "$keep/$name" ] && seeds+=("$keep/$name")
  start "$name" asan "$driver" "$work/asan/$name" -max_total_time="$seconds" "${seeds[@]}"
done
start firmware_stream plain "$plain_bin/fuzz_firmware_stream" "$work/plain/firmware_stream" \
  -max_total_time="$seconds" "$here/corpus/firmware_stream"
rm -rf "$work/campaign"
start firmware_stream "empty" "$plain_bin/fuzz_firmware_stream" "$work/campaign" -max_total_time="$seconds"
echo "fuzz: ${#runs[@]} runs of $seconds s each, at most $jobs_at_once at once (FUZZ_JOBS); logs in $work"

failed=0
report=()
for entry in "${runs[@]}"; do
  IFS=: read -r pid label name dir <<<"$entry"
  if status_of "$pid"; then verdict="no finding"; else verdict="FINDING: $dir.log, $dir/crashes/"; failed=1; fi
  report+=("$(printf '%-16s %-6s %12s %9s %11s %7s  %s' "$name" "$label" "$(stat_of "$dir.log" number_of_executed_units)" \
    "$(stat_of "$dir.log" average_exec_per_sec)" "$(stat_of "$dir.log" image_edges_reached)" \
    "$(find "$dir/corpus" -type f | wc -l)" "$verdict")")
done

# The feedback comparison: the same fuzzer, seed and length, with the image's edges and without.
runs=()
for feedback in 1 0; do
  rm -rf "$work/compare/$feedback"
  mkdir -p "$work/compare/$feedback/corpus"
  BEAMDRAW_FUZZ_IMAGE_EDGES=$feedback "$plain_bin/fuzz_firmware_stream" -seed=1 -runs="$compare_runs" \
    -print_final_stats=1 -artifact_prefix="$work/compare/$feedback/" $(dict_of firmware_stream) $(options_of firmware_stream) \
    "$work/compare/$feedback/corpus" >"$work/compare/$feedback.log" 2>&1 &
  runs+=("$!")
done
for pid in "${runs[@]}"; do wait "$pid" || failed=1; done

# The empty-corpus campaign's reach, set against the suite's coverage.
rm -rf "$work/campaign-coverage"
mkdir -p "$work/campaign-coverage/runs"
BEAMDRAW_COVERAGE_DIR="$work/campaign-coverage/runs" "$plain_bin/fuzz_firmware_stream" -runs=0 \
  "$work/campaign/corpus" >"$work/campaign-coverage/replay.log" 2>&1
image=$(sed -n 's/^BEAMDRAW_FIRMWARE_DIR:PATH=//p' "$plain_bin/../CMakeCache.txt")/Beamdraw.elf
"$root/build/bin/beamdraw-coverage" merge --image "$image" --output "$work/campaign-coverage/campaign.info" \
  "$work/campaign-coverage/runs"/*.info >/dev/null
lcov --quiet --rc lcov_branch_coverage=1 --extract "$work/campaign-coverage/campaign.info" "$root/firmware/*" \
  --output-file "$work/campaign-coverage/firmware.info" &&
  genhtml --quiet --branch-coverage --demangle-cpp --title "Beamdraw image, reached by a fuzzing campaign" \
    --output-directory "$work/campaign-coverage" "$work/campaign-coverage/firmware.info"

echo
printf '%-16s %-6s %12s %9s %11s %7s  %s\n' fuzzer build executions "exec/s" "image edges" corpus verdict
printf '%s\n' "${report[@]}"
echo "(build: asan = AddressSanitizer and UndefinedBehaviorSanitizer, plain = none, empty = plain from an empty corpus)"
echo
echo "image edges reached by firmware_stream (plain, empty corpus, seed 1), with the image's edges fed to libFuzzer and without:"
printf '%12s %6s %8s\n' executions with without
join <(sed -n 's/^#\([0-9]*\) image edges: \([0-9]*\)/\1 \2/p' "$work/compare/1.log" | sort -k1,1) \
     <(sed -n 's/^#\([0-9]*\) image edges: \([0-9]*\)/\1 \2/p' "$work/compare/0.log" | sort -k1,1) |
  sort -n | while read -r n with without; do printf '%12s %6s %8s\n' "$n" "$with" "$without"; done
printf '%12s %6s %8s\n' "$compare_runs" "$(stat_of "$work/compare/1.log" image_edges_reached)" \
  "$(stat_of "$work/compare/0.log" image_edges_reached)"
echo
suite=$root/build/coverage/beamdraw.info
if [ -f "$suite" ]; then
  echo "the empty-corpus campaign ($seconds s) against the suite's coverage (report: $work/campaign-coverage/index.html):"
  "$root/build/bin/beamdraw-coverage" compare --sources "$root/firmware" --out-of-reach "$here/firmware_stream.out-of-reach" \
    "$suite" "$work/campaign-coverage/campaign.info" || failed=1
else
  echo "no suite coverage to set the campaign against: run make coverage"
fi
exit $failed
