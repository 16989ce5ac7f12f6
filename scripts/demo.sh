#!/usr/bin/env bash
# Sets up, builds the programs (tarn-tests, tarn-report-diff, tarn-bench,
# tarn-verify, tarn-phase-svg, tarn-snapshot-gen) into build/release/src/ and
# runs tarn-tests on a bundled example snapshot, or with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."

programs=(tarn-tests tarn-report-diff tarn-bench tarn-verify tarn-phase-svg tarn-snapshot-gen)
bash scripts/setup.sh
cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target "${programs[@]}"
echo "demo: ${programs[*]} are in build/release/src/" >&2
if (($#)); then
  ./build/release/src/tarn-tests "$@"
else
  ./build/release/src/tarn-tests examples/halo-4x4.json
fi
