#!/usr/bin/env bash
# fuzz/merge-corpora.sh BIN WORK KEEP   (make fuzz-merge)
# Keeps what make fuzz's runs found: for each driver fuzz_NAME in BIN, the inputs of its
# corpora in WORK (the sanitizer run's, and for the byte stream also the plain and the
# empty-corpus runs') that add coverage to KEEP/NAME are merged into it (libFuzzer's
# -merge=1), so KEEP stays small and make fuzz FUZZ_KEEP=KEEP starts from it next time.
set -euo pipefail
bin=$1 work=$2 keep=$3
for driver in "$bin"/fuzz_*; do
  name=${driver##*/fuzz_}
  [ -f "$(dirname "$0")/${name}_fuzzer.cpp" ] || continue  # a test program of fuzz/, no fuzzer
  found=()
  for dir in "$work/asan/$name/corpus" "$work/plain/$name/corpus"; do [ -d "$dir" ] && found+=("$dir"); done
  [ "$name" = firmware_stream ] && [ -d "$work/campaign/corpus" ] && found+=("$work/campaign/corpus")
  if [ ${#found[@]} -eq 0 ]; then
    echo "$name: no corpus in $work (run make fuzz first)"
    continue
  fi
  mkdir -p "$keep/$name"
  before=$(find "$keep/$name" -type f | wc -l)
  "$driver" -merge=1 "$keep/$name" "${found[@]}" >"$keep/$name.merge.log" 2>&1 ||
    { echo "$name: the merge failed (see $keep/$name.merge.log)" >&2; exit 1; }
  echo "$name: $before inputs kept before, $(find "$keep/$name" -type f | wc -l) now ($keep/$name)"
done
