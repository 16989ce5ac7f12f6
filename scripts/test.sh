#!/usr/bin/env bash
# Sets up, builds everything with warnings as errors and runs every test.
# Arguments go to the configure step, for example -DTARN_JSON_TEST_SUITE_DIR=...
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset ci "$@" >/dev/null
cmake --build --preset ci -j "$(nproc)"
ctest --preset ci -j "$(nproc)"
