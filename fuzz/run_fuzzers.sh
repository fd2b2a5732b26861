#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while.
#
#   fuzz/run_fuzzers.sh [SECONDS_PER_TARGET] [BUILD_DIR] [TARGET...]
#
# SECONDS_PER_TARGET defaults to 60, BUILD_DIR to build-fuzz in the
# checkout; with no TARGET every fuzz/<target>_fuzz.cc runs. Each target
# runs on a copy of fuzz/corpus/<target>, so a run never grows the seed
# corpus; KYT_FUZZ_MERGE=1 merges what a run found back into it (only
# inputs that add coverage). Crashing inputs are kept in
# BUILD_DIR/fuzz-artifacts/<target>/. Ends non-zero on the first crash,
# naming the input and the command that reproduces it.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build_dir=${2:-$repo/build-fuzz}
shift $(( $# < 2 ? $# : 2 ))

if [ ! -f "$build_dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S "$repo" -B "$build_dir" -DKYT_FUZZ=ON -DKYT_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo
elif ! grep -q '^KYT_FUZZ:BOOL=ON' "$build_dir/CMakeCache.txt"; then
  echo "$build_dir is not a fuzz build (configure it with CC=clang CXX=clang++ -DKYT_FUZZ=ON)" >&2
  exit 2
fi
cmake --build "$build_dir" -j"$(nproc)" --target kyt_fuzzers

# The longest input worth trying for each target.
max_len_of() {
  case "$1" in
    identify) echo 1100 ;;        # control bytes and a whole head
    database) echo 4096 ;;        # a few hundred records and their lines
    parameter_store) echo 1024 ;;
    format) echo 512 ;;
    *) echo 4096 ;;
  esac
}

if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for source in "$repo"/fuzz/*_fuzz.cc; do
    name=$(basename "$source" .cc)
    targets+=("${name%_fuzz}")
  done
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kyt-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Undefined behaviour stops the run like a crash does.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}

for target in "${targets[@]}"; do
  binary="$build_dir/fuzz/${target}_fuzz"
  seeds="$repo/fuzz/corpus/$target"
  artifacts="$build_dir/fuzz-artifacts/$target"
  if [ ! -x "$binary" ]; then
    echo "no fuzz target $binary" >&2
    exit 2
  fi
  mkdir -p "$work/$target" "$artifacts"
  if [ -d "$seeds" ]; then cp -R "$seeds/." "$work/$target/"; fi
  echo "+ $target: ${seconds}s, max_len $(max_len_of "$target")"
  status=0
  "$binary" -max_total_time="$seconds" -max_len="$(max_len_of "$target")" -timeout=25 -rss_limit_mb=4096 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" "$work/$target" >"$work/$target.log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|Done )' "$work/$target.log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 60 "$work/$target.log"
    crash=$(grep -o "Test unit written to .*" "$work/$target.log" | tail -n 1 | sed 's/Test unit written to //')
    echo "FUZZ FAILURE in $target (exit $status)" >&2
    if [ -n "$crash" ]; then
      echo "crashing input: $crash" >&2
      echo "reproduce with: $binary $crash" >&2
    fi
    exit 1
  fi
  if [ "${KYT_FUZZ_MERGE:-0}" = 1 ]; then
    mkdir -p "$seeds"
    "$binary" -merge=1 -max_len="$(max_len_of "$target")" "$seeds" "$work/$target" >"$work/$target.merge.log" 2>&1
  fi
done
echo "fuzzing passed: ${#targets[@]} targets, ${seconds}s each"
