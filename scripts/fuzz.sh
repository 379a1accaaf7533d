#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each on its seed corpus in fuzz/corpus/.
#
#   scripts/fuzz.sh [SECONDS]   fuzz every target for SECONDS (default 30), then rerun its seeds
#   scripts/fuzz.sh --regress   only run every seed once, as a regression set
#
# KESTO_FUZZ_BUILD_DIR moves the build (default build/fuzz). Inputs found while fuzzing go to
# BUILD/fuzz-work/TARGET, never into the repository; a crash, leak or hang stops the script
# and leaves its input as BUILD/fuzz-artifacts/TARGET-*; add it to the seed corpus with the fix.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=30
regress_only=false
case "${1:-}" in
  --regress) regress_only=true ;;
  "") ;;
  *[!0-9]* | 0) echo "usage: scripts/fuzz.sh [SECONDS | --regress]" >&2; exit 2 ;;
  *) seconds=$1 ;;
esac

build=${KESTO_FUZZ_BUILD_DIR:-build/fuzz}
# target:seed corpus folder
targets=(fuzz_envelope_head:head fuzz_records:records fuzz_host_frames:host_frames fuzz_frame_buffer:frame_buffer)

echo "fuzz: configuring and building (preset fuzz) in $build"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" --target "${targets[@]%%:*}"

mkdir -p "$build/fuzz-work" "$build/fuzz-artifacts" "$build/fuzz-logs"
for entry in "${targets[@]}"; do
  target=${entry%%:*}
  seeds=fuzz/corpus/${entry#*:}
  binary=$build/bin/$target
  log=$build/fuzz-logs/$target.log
  # A hang is an input that takes 10 s; the seeds are small, so that is far beyond any real input.
  options=(-timeout=10 -artifact_prefix="$build/fuzz-artifacts/$target-" -print_final_stats=1)
  if ! $regress_only; then
    echo "fuzz: $target for ${seconds}s"
    mkdir -p "$build/fuzz-work/$target"
    if ! "$binary" "${options[@]}" -max_total_time="$seconds" "$build/fuzz-work/$target" "$seeds" >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      echo "fuzz: $target FAILED; the input is in $build/fuzz-artifacts/, the log in $log" >&2
      exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    echo "fuzz: $target ran ${runs:-?} inputs, no findings"
  fi
  echo "fuzz: $target on its seeds ($seeds)"
  if ! "$binary" "${options[@]}" -runs=0 "$seeds" >"$log.regress" 2>&1; then
    tail -n 40 "$log.regress" >&2
    echo "fuzz: $target FAILED on a seed; the log is $log.regress" >&2
    exit 1
  fi
done
echo "fuzz: all targets passed"
