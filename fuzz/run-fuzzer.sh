#!/bin/sh
# run-fuzzer.sh [--fresh] DRIVER SEEDS WORK [libFuzzer options...]
# Runs one libFuzzer driver on a working corpus in WORK, started from the seed corpus
# SEEDS (which it never writes to); an input that fails is kept in WORK/crashes/.
# --fresh empties WORK first, so that a seeded short run does the same each time.
set -eu
if [ "$1" = --fresh ]; then fresh=1; shift; else fresh=0; fi
driver=$1 seeds=$2 work=$3
shift 3
[ $fresh = 1 ] && rm -rf "$work"
mkdir -p "$work/corpus" "$work/crashes"
exec "$driver" -artifact_prefix="$work/crashes/" -print_final_stats=1 "$@" "$work/corpus" "$seeds"
