#!/usr/bin/env bash
# fuzz.sh [seconds-per-harness] [harness-regex]: coverage-guided fuzzing of the harnesses with
# libFuzzer. Builds the fuzz build (scripts/build.sh fuzz), then runs each harness whose name
# matches the regex (default: all) for the given time (default 60 s) over its checked-in corpus
# and its dictionary, one harness at a time (FUZZ_PARALLEL=N runs N at once).
#
# What a run finds goes to build/fuzz/corpus/<harness>/; a crash, leak, timeout or sanitizer
# report leaves its input in build/fuzz/artifacts/<harness>/ and the log in
# build/fuzz/logs/<harness>.log. Each harness reports the coverage its checked-in corpus
# reaches ("INITED cov: N ft: M") and the coverage at the end of the run ("DONE ...").
#
# FUZZ_MERGE=1 afterwards minimises into the checked-in corpus what the run found: the named
# seeds stay as they are, and the inputs named by their hash (earlier merges) and the run's own
# are merged with libFuzzer's -merge=1 into a fresh folder on top of the seeds, by edges alone
# (-use_counters=0), so only inputs that reach code the others do not are kept (of at most
# FUZZ_MAX_LEN bytes, default 4096), and the CI replay keeps them. Review the new files before committing them.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
filter="${2:-.}"
parallel="${FUZZ_PARALLEL:-1}"
max_len="${FUZZ_MAX_LEN:-4096}"

CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-3}" bash "$here/scripts/build.sh" fuzz
out="$here/build/fuzz"
mkdir -p "$out/corpus" "$out/artifacts" "$out/logs"

# Reads build/fuzz/fuzzers/<name>.txt (written by the configure): the harness binary, its
# corpus folders and its dictionary.
load() {
  harness="" corpora=() dict=""
  while read -r key value; do
    case "$key" in
      harness) harness="$value" ;;
      corpus) corpora+=("$value") ;;
      dict) dict="$value" ;;
    esac
  done < "$1"
}

# A timeout of 10 s per input and 2 GiB of memory: beyond either a decoder is at fault.
run_one() {
  local name="$1"
  load "$out/fuzzers/$name.txt"
  local work="$out/corpus/$name" art="$out/artifacts/$name/"
  mkdir -p "$work" "$art"
  local args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len="$max_len"
              -print_final_stats=1 -artifact_prefix="$art")
  [ -n "$dict" ] && args+=(-dict="$dict")
  local status=0
  "$harness" "${args[@]}" "$work" "${corpora[@]}" > "$out/logs/$name.log" 2>&1 || status=$?
  local inited done_line
  inited="$(grep -m1 -o 'INITED cov: [0-9]* ft: [0-9]*' "$out/logs/$name.log" || true)"
  done_line="$(grep -o 'DONE *cov: [0-9]* ft: [0-9]*' "$out/logs/$name.log" | tail -1 || true)"
  if [ "$status" -ne 0 ]; then
    echo "$name: FAILED (exit $status): see $out/logs/$name.log and $art"
    return 1
  fi
  echo "$name: corpus ${inited#INITED }, after ${seconds}s ${done_line#DONE }"
  if [ "${FUZZ_MERGE:-0}" = 1 ]; then
    local corpus="${corpora[0]}" fresh="$out/merged/$name" found="$out/merged/$name.found"
    local hashed='.*/[0-9a-f]{40}'
    rm -rf "$fresh" "$found"
    mkdir -p "$fresh" "$found"
    find "$corpus" -regextype posix-extended -type f ! -regex "$hashed" -exec cp {} "$fresh/" \;
    find "$corpus" -regextype posix-extended -type f -regex "$hashed" -exec cp {} "$found/" \;
    "$harness" -merge=1 -use_counters=0 -max_len="$max_len" "$fresh" "$found" "$work" \
      >> "$out/logs/$name.log" 2>&1
    find "$corpus" -regextype posix-extended -type f -regex "$hashed" -delete
    find "$fresh" -regextype posix-extended -type f -regex "$hashed" -exec cp {} "$corpus/" \;
    echo "$name: corpus now $(find "$corpus" -regextype posix-extended -type f | wc -l) files"
  fi
}

names=()
for f in "$out"/fuzzers/*.txt; do
  name="$(basename "$f" .txt)"
  [[ "$name" =~ $filter ]] && names+=("$name")
done
[ "${#names[@]}" -gt 0 ] || { echo "no harness matches $filter" >&2; exit 2; }

failed=0
running=0
for name in "${names[@]}"; do
  run_one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
