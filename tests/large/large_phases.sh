#!/usr/bin/env bash
# Schedules large generated phases of every family, priority and mode and
# compares everything deterministic in tarn-tests' report (horizons, bound,
# program sizes, rowFingerprint, the retry's log events) with the recorded
# expectations: the check that speed work leaves every output bit alone.
#
#   large_phases.sh BIN_DIR check [CASE_FILTER]   compare with tests/large/expected.txt
#   large_phases.sh BIN_DIR record                write tests/large/expected.txt anew
#
# BIN_DIR holds tarn-tests and tarn-snapshot-gen (a release build: the cases
# take a few minutes there). CASE_FILTER is a grep pattern over case names.
set -euo pipefail

bin_dir=$1
mode=$2
filter=${3:-}
here=$(cd "$(dirname "$0")" && pwd)
expected="$here/expected.txt"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# name | generator options | tarn-tests options
cases=()
for family in mix halo broadcast hazard all-to-all ring gather paired repeat; do
  cases+=("$family-1472-20000-s7|--tiles 1472 --transfers 20000 --seed 7 --family $family|")
  cases+=("$family-736-10000-s3|--tiles 736 --transfers 10000 --seed 3 --family $family|")
done
for family in mix halo hazard; do
  cases+=("$family-1472-20000-s11|--tiles 1472 --transfers 20000 --seed 11 --family $family|")
  for priority in directional remaining-directional; do
    cases+=("$family-1472-20000-s7-$priority|--tiles 1472 --transfers 20000 --seed 7 --family $family|--priority $priority")
  done
done
for family in mix paired; do
  cases+=("$family-1472-20000-s7-select-widths|--tiles 1472 --transfers 20000 --seed 7 --family $family|--select-widths")
  cases+=("$family-1472-20000-s7-replay-64|--tiles 1472 --transfers 20000 --seed 7 --family $family|--select-widths --replay-cache --relocate-by 64")
done

# The report without durations, and the scheduler's info events without
# their timestamps and elapsed times.
deterministic() {
  sed -E -e 's/ [A-Za-z]+Ms=[0-9.]+//g' -e 's/^[^ ]+ +INFO +/INFO /' -e 's/ elapsed_ms=[0-9]+//' \
    | grep -E '^(phase=[0-9]+ transfers=|INFO )'
}

output="$work/actual.txt"
: >"$output"
for entry in "${cases[@]}"; do
  IFS='|' read -r name gen_options run_options <<<"$entry"
  if [[ -n "$filter" ]] && ! grep -qE -- "$filter" <<<"$name"; then continue; fi
  snapshot="$work/$name.json"
  # shellcheck disable=SC2086
  "$bin_dir/tarn-snapshot-gen" $gen_options --phases 1 -o "$snapshot"
  # shellcheck disable=SC2086
  SPDLOG_LEVEL=tarn_codegen::exchange=info "$bin_dir/tarn-tests" --iterations 1 $run_options "$snapshot" \
    | deterministic | sed "s/^/$name /" >>"$output"
  rm -f "$snapshot"
done

case $mode in
  record) cp "$output" "$expected"; echo "recorded $(wc -l <"$expected") lines in $expected" ;;
  check)
    want="$work/expected.txt"
    if [[ -n "$filter" ]]; then
      awk -v pattern="$filter" '$1 ~ pattern' "$expected" >"$want"
    else
      cp "$expected" "$want"
    fi
    if ! diff -u "$want" "$output"; then
      echo "large phases: output differs from tests/large/expected.txt" >&2
      exit 1
    fi
    echo "large phases: $(wc -l <"$output") lines as expected" ;;
  *) echo "usage: large_phases.sh BIN_DIR check|record [CASE_FILTER]" >&2; exit 2 ;;
esac
