#!/usr/bin/env bash
# Sets up, builds everything with warnings as errors into build/ci/ and runs
# every test. Arguments go to the configure step, for example
# -DTARN_JSON_TEST_SUITE_DIR=...
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
configured=$(cmake --preset ci "$@")
# Of the configure step's report, only whether a test is left out.
grep -F "JSON test suite" <<<"$configured" || true
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci -j "$(nproc)"
