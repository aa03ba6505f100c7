#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a fixed time on a
# copy of its committed seeds, with its dictionary: those of its family, the
# name up to the first "_", so macho_sign starts from macho's. Exits non-zero
# when any target finds a crash; the crashing inputs are kept and their
# folder is printed.
#   FUZZ_SECONDS=…   seconds per target (default 60)
#   FUZZ_TARGETS=…   which targets (default "json zip macho macho_sign")
#   FUZZ_JOBS=…      parallel fuzzing processes per target (default 1)
#   BUILD_DIR=…      where to build (default build-fuzz/)
#   CC, CXX          clang and clang++ unless set
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-json zip macho macho_sign}
fuzz_jobs=${FUZZ_JOBS:-1}
build=${BUILD_DIR:-$root/build-fuzz}
jobs=$(getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)

cmake -S "$root" --preset fuzz -B "$build" \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}"
built=()
for t in $targets; do built+=("${t}_fuzz"); done
cmake --build "$build" -j "$jobs" --target "${built[@]}"

work=$(mktemp -d "${TMPDIR:-/tmp}/pilvax-fuzz-XXXXXX")
failed=()
for t in $targets; do
  run="$work/$t"
  mkdir -p "$run/corpus" "$run/artifacts" "$run/tmp"
  family=${t%%_*}
  cp -R "$root/fuzz/corpus/$family/." "$run/corpus/"
  args=(-max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048
        -artifact_prefix="$run/artifacts/" -print_final_stats=1)
  if [ -f "$root/fuzz/$family.dict" ]; then args+=(-dict="$root/fuzz/$family.dict"); fi
  # A larger allocation at once is a fault.
  case $t in
    zip) args+=(-malloc_limit_mb=256) ;;
    macho*) args+=(-malloc_limit_mb=64) ;;
  esac
  if [ "$fuzz_jobs" -gt 1 ]; then args+=(-fork="$fuzz_jobs" -ignore_crashes=0); fi
  echo "== fuzzing $t for ${seconds}s"
  # Extraction writes below TMPDIR; keep it inside the run folder.
  if ! (cd "$run" && TMPDIR="$run/tmp" "$build/fuzz/${t}_fuzz" "${args[@]}" "$run/corpus" \
        >"$run/log" 2>&1); then
    failed+=("$t")
    tail -n 60 "$run/log"
  else
    grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$run/log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzzing found a fault in: ${failed[*]}; inputs and logs are in $work"
  exit 1
fi
rm -rf "$work"
echo "fuzzing: no fault found"
