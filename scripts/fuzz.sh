#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each in turn for SECONDS (default 60)
# on a scratch copy of its seed corpus, printing the final stats of each.
# A crash stops the script and names the file that reproduces it.
#   scripts/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
secs=${1:-60}
case "$secs" in '' | *[!0-9]*) echo "fuzz.sh: SECONDS must be a whole number" >&2; exit 2 ;; esac

bash scripts/setup.sh --fuzz
source scripts/deps.env
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j2

runs=build/fuzz/runs
rm -rf "$runs"
# Scratch files of the alarm-file target, in memory when the system has it.
scratch=$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "${TMPDIR:-/tmp}")/qel-fuzz-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
export UBSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH

# A frame of `1` payload bytes ("a" repeated), length prefix included.
big_frame() {
  local n=$1
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((n >> 24 & 255)) $((n >> 16 & 255)) \
    $((n >> 8 & 255)) $((n & 255)))"
  head -c "$n" /dev/zero | tr '\0' a
}

# Every fuzz/NAME_fuzz.cpp is a target (CMakeLists.txt builds the same set).
for source in fuzz/*_fuzz.cpp; do
  target=$(basename "$source" _fuzz.cpp)
  dir="$runs/$target"
  mkdir -p "$dir/corpus" "$dir/crashes"
  cp fuzz/corpus/"$target"/* "$dir/corpus/"
  # The frame reader works in a first chunk of 1 MiB and doublings after it:
  # its inputs must reach past them, and seeds of that size start it there
  # (libFuzzer grows inputs only slowly from small seeds).
  extra=()
  if [ "$target" = read_message ]; then
    extra=(-max_len=3145739)
    big_frame 1048577 >"$dir/corpus/seed-1MiB-plus-1"
    big_frame 2097153 >"$dir/corpus/seed-2MiB-plus-1"
  fi
  echo "== $target: ${secs}s"
  if ! QEL_FUZZ_SCRATCH="$scratch" "build/fuzz/${target}_fuzz" -max_total_time="$secs" -print_final_stats=1 \
      "${extra[@]}" -artifact_prefix="$dir/crashes/" "$dir/corpus" >"$dir/log" 2>&1; then
    tail -n 40 "$dir/log"
    echo "fuzz.sh: $target failed; reproduce with build/fuzz/${target}_fuzz $dir/crashes/<file>" >&2
    exit 1
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE|^Done |^stat::' "$dir/log"
done
