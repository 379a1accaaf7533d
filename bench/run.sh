#!/usr/bin/env bash
# Builds the release preset and runs every benchmark, interleaved with its baselines; writes
# docs/performance.md, docs/performance.svg and the raw docs/performance.json.
#
#   bench/run.sh [--quick] [--build-dir DIR] [--before DIR] [--only SCENARIO...] [--out DIR]
#
# --quick is a smoke run of a few minutes (few rounds, few server cells); its numbers are
# indicative only. --before DIR adds the bench_server and KestoHost of an earlier tree's
# release build (DIR/bin, not rebuilt here) to the scenarios, beside this tree's. The run uses
# the CPUs it is started on: under `taskset -c 13,14` it measures a machine of two CPUs. Run on a quiet machine: the report records the load average before and after.
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=build/release
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  if [[ "${args[$i]}" == "--build-dir" && $((i + 1)) -lt ${#args[@]} ]]; then build_dir=${args[$((i + 1))]}; fi
done

scripts/setup.sh --bench
echo "bench: configuring and building (preset release, $build_dir)"
if [[ "$build_dir" == "build/release" ]]; then
  cmake --preset release >/dev/null
else
  cmake --preset release -B "$build_dir" >/dev/null
fi
cmake --build "$build_dir" --target KestoHost KestoHost-alternate-runtime bench_server micro_benchmarks host_driver \
  load_client relay epoll_server
python3 bench/run.py --build-dir "$build_dir" "$@"
