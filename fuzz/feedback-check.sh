#!/usr/bin/env bash
# fuzz/feedback-check.sh DRIVER SEEDS   (the suite: Fuzz.firmware_stream.ImageEdgesSteer)
# libFuzzer takes the image's edges as features of its own: replaying the same seeds, it
# counts at least one feature more for each image edge reached when the edge map is fed to
# it than when it is not (BEAMDRAW_FUZZ_IMAGE_EDGES=0), its own coverage being about the same
# (a few host edges come and go from run to run).
# (That the feedback then reaches more of the image shows over longer runs: make fuzz.)
set -euo pipefail
driver=$1 seeds=$2
declare -A features edges coverage
for feedback in 1 0; do
  log=$(BEAMDRAW_FUZZ_IMAGE_EDGES=$feedback timeout -k 5 120 "$driver" -runs=0 "$seeds" 2>&1)
  features[$feedback]=$(sed -n 's/.*INITED cov: [0-9]* ft: \([0-9]*\).*/\1/p' <<<"$log")
  coverage[$feedback]=$(sed -n 's/.*INITED cov: \([0-9]*\).*/\1/p' <<<"$log")
  edges[$feedback]=$(sed -n 's/^stat::image_edges_reached: *//p' <<<"$log")
done
echo "with the image's edges: ${features[1]} features; without: ${features[0]}; image edges reached: ${edges[1]}" \
     "(${edges[0]} without); host edges: ${coverage[1]} (${coverage[0]} without)"
host_apart=$((coverage[1] - coverage[0]))
if [ "${edges[1]}" -lt 100 ] || [ "${edges[1]}" != "${edges[0]}" ] || [ "${host_apart#-}" -gt $((coverage[0] / 50)) ]; then
  echo "the seeds should reach the same hundreds of image edges and about the same host edges either way" >&2
  exit 1
fi
# A host edge that came or went counts up to 8 features (its hit-count classes).
if [ $((features[1] - features[0] - 8 * ${host_apart#-})) -lt "${edges[1]}" ]; then
  echo "libFuzzer does not see the image's edges: ${features[1]} - ${features[0]} features < ${edges[1]} edges" >&2
  exit 1
fi
echo "libFuzzer sees the image's edges"
