#!/usr/bin/env bash
# Sets up the fuzzing toolchain, builds the fuzz targets (preset `fuzz`: clang
# 19, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer) and runs
# each target for a fixed time, starting from its corpus under fuzz/corpus.
#
#   bash scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS per target (default 30); TARGETs by name (snapshot-reader,
# program-decoder, phase-builder, whole-run; default all). Inputs that find
# new code go to build/fuzz/corpus/<target>, never into the repository. A
# crash, a hang (one input running over 25 seconds), a leak or a sanitizer
# report stops that target, leaves its input in build/fuzz/artifacts and
# makes the script fail after the remaining targets have run.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(snapshot-reader program-decoder phase-builder whole-run)
fi

bash scripts/setup.sh --fuzz
cmake --preset fuzz >/dev/null
programs=()
for target in "${targets[@]}"; do programs+=("$target-fuzz"); done
cmake --build --preset fuzz -j "$(nproc)" --target "${programs[@]}"

mkdir -p build/fuzz/artifacts
failed=()
for target in "${targets[@]}"; do
  corpus="fuzz/corpus/${target//-/_}"
  scratch="build/fuzz/corpus/$target"
  mkdir -p "$scratch"
  options=(-max_total_time="$seconds" -timeout=25 -print_final_stats=1
           -artifact_prefix="build/fuzz/artifacts/$target-")
  case "$target" in
    snapshot-reader | whole-run) options+=(-dict=fuzz/snapshot.dict) ;;
  esac
  echo "fuzz: $target for $seconds s from $corpus"
  log="build/fuzz/$target.log"
  if "./build/fuzz/fuzz/$target-fuzz" "${options[@]}" "$scratch" "$corpus" >"$log" 2>&1; then
    grep -E '^#[0-9]+[[:space:]]+DONE|^stat::(number_of_executed_units|peak_rss_mb)' "$log" | sed 's/^/    /' || true
  else
    tail -n 60 "$log"
    failed+=("$target")
  fi
done

if ((${#failed[@]})); then
  echo "fuzz: failed: ${failed[*]} (inputs in build/fuzz/artifacts, logs in build/fuzz)" >&2
  exit 1
fi
