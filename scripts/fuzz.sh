#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz) and runs each on its seed corpus in fuzz/corpus/.
#
#   scripts/fuzz.sh [TIME] [TARGET...]       fuzz each target for TIME (seconds, or 45m, 2h;
#                                            default 30), then rerun its seeds
#   scripts/fuzz.sh --runs=N [TARGET...]     fuzz each target for N executions (a campaign),
#                                            then rerun its seeds
#   scripts/fuzz.sh --regress [TARGET...]    only run every seed once, as a regression set
#   scripts/fuzz.sh --merge [TARGET...]      minimise the seeds and what fuzzing found into a
#                                            fresh corpus that replaces fuzz/corpus/TARGET
#
# A TARGET is a corpus folder's name (head, records, host_frames, frame_buffer); none means all.
# KESTO_FUZZ_BUILD_DIR moves the build (default build/fuzz). Inputs found while fuzzing go to
# BUILD/fuzz-work/TARGET, never into the repository (until --merge); a crash, leak or hang stops
# the script and leaves its input as BUILD/fuzz-artifacts/TARGET-*; add it to the seed corpus
# with the fix. Each run's log is BUILD/fuzz-logs/TARGET.log.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/fuzz.sh [SECONDS | Nm | Nh | --runs=N | --regress | --merge] [TARGET...]" >&2
  exit 2
}

mode=time
limit=(-max_total_time=30)
case "${1:-}" in
  --regress) mode=regress; shift ;;
  --merge) mode=merge; shift ;;
  --runs=*)
    runs=${1#--runs=}
    [[ $runs =~ ^[1-9][0-9]*$ ]] || usage
    mode=runs; limit=(-runs="$runs"); shift ;;
  [1-9]*)
    [[ $1 =~ ^([1-9][0-9]*)([smh]?)$ ]] || usage
    case ${BASH_REMATCH[2]} in
      m) limit=(-max_total_time=$((BASH_REMATCH[1] * 60))) ;;
      h) limit=(-max_total_time=$((BASH_REMATCH[1] * 3600))) ;;
      *) limit=(-max_total_time="${BASH_REMATCH[1]}") ;;
    esac
    shift ;;
  -* | 0*) usage ;;
esac

build=${KESTO_FUZZ_BUILD_DIR:-build/fuzz}
# target:seed corpus folder
all=(fuzz_envelope_head:head fuzz_records:records fuzz_host_frames:host_frames fuzz_frame_buffer:frame_buffer)
targets=()
if (($# == 0)); then
  targets=("${all[@]}")
else
  for name in "$@"; do
    found=false
    for entry in "${all[@]}"; do
      if [[ $name == "${entry#*:}" || $name == "${entry%%:*}" ]]; then targets+=("$entry"); found=true; fi
    done
    $found || { echo "fuzz: no target $name (one of: ${all[*]#*:})" >&2; exit 2; }
  done
fi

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
  if [[ $mode == merge ]]; then
    fresh=$build/fuzz-merge/$target
    rm -rf "$fresh"
    mkdir -p "$fresh" "$build/fuzz-work/$target"
    echo "fuzz: $target: minimising $seeds and $build/fuzz-work/$target"
    if ! "$binary" "${options[@]}" -merge=1 "$fresh" "$seeds" "$build/fuzz-work/$target" >"$log.merge" 2>&1; then
      tail -n 40 "$log.merge" >&2
      echo "fuzz: $target FAILED while minimising; the log is $log.merge" >&2
      exit 1
    fi
    rm -rf "$seeds"
    mv "$fresh" "$seeds"
    echo "fuzz: $target: $(find "$seeds" -type f | wc -l) seeds, $(du -sk "$seeds" | cut -f1) KiB"
    continue
  fi
  if [[ $mode != regress ]]; then
    echo "fuzz: $target for ${limit[0]#-}"
    mkdir -p "$build/fuzz-work/$target"
    if ! "$binary" "${options[@]}" "${limit[@]}" "$build/fuzz-work/$target" "$seeds" >"$log" 2>&1; then
      tail -n 40 "$log" >&2
      echo "fuzz: $target FAILED; the input is in $build/fuzz-artifacts/, the log in $log" >&2
      exit 1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz: $target ran ${runs:-?} inputs (${speed:-?} a second), no findings"
  fi
  echo "fuzz: $target on its seeds ($seeds)"
  if ! "$binary" "${options[@]}" -runs=0 "$seeds" >"$log.regress" 2>&1; then
    tail -n 40 "$log.regress" >&2
    echo "fuzz: $target FAILED on a seed; the log is $log.regress" >&2
    exit 1
  fi
done
echo "fuzz: all targets passed"
