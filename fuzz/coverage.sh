#!/usr/bin/env bash
# Line and region coverage of each fuzz target's own code, from replaying
# its corpus (the committed one and the inputs found in build/fuzz/corpus).
# Builds the fuzz-coverage preset; needs llvm-19 (llvm-profdata-19,
# llvm-cov-19), which the set-up script does not install.
#
#   bash fuzz/coverage.sh [TARGET...]   (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(snapshot-reader program-decoder phase-builder whole-run)
fi

# The code each target is there to exercise.
declare -A sources=(
  [snapshot-reader]="src/codegen/exchange/input/snapshot_reader.cpp"
  [program-decoder]="src/exchange/diagnostic.cpp src/exchange/encoding.cpp src/exchange/schedule.cpp src/exchange/words.h"
  [phase-builder]="src/exchange/builder.cpp src/exchange/timing.cpp src/exchange/topology.cpp src/exchange/encoding.cpp"
  [whole-run]="src/codegen"
)

cmake --preset fuzz-coverage >/dev/null
programs=()
for target in "${targets[@]}"; do programs+=("$target-fuzz"); done
cmake --build --preset fuzz-coverage -j "$(nproc)" --target "${programs[@]}"

out=build/fuzz-coverage/profiles
mkdir -p "$out"
for target in "${targets[@]}"; do
  corpora=("fuzz/corpus/${target//-/_}")
  [[ -d "build/fuzz/corpus/$target" ]] && corpora+=("build/fuzz/corpus/$target")
  program="build/fuzz-coverage/fuzz/$target-fuzz"
  LLVM_PROFILE_FILE="$out/$target.profraw" "$program" -runs=0 "${corpora[@]}" >"$out/$target.log" 2>&1
  llvm-profdata-19 merge -o "$out/$target.profdata" "$out/$target.profraw"
  echo "== $target (${corpora[*]})"
  # shellcheck disable=SC2086  # a list of paths
  llvm-cov-19 report "$program" -instr-profile="$out/$target.profdata" ${sources[$target]} | tail -n 1
done
