#!/usr/bin/env bash
# Writes the seeds of the fuzz corpora: for the reader, the bundled examples
# and small generated snapshots of every family; for the whole run, the
# generated ones (it takes at most 16 tiles) and repeat-4x3; for the program
# decoder, the programs the scheduler makes of them. Inputs the fuzzers found
# sit beside the seeds; this script only adds or rewrites its own files.
#
#   bash fuzz/seed_corpora.sh   (after building the fuzz preset and the release tarn-snapshot-gen)
set -euo pipefail
cd "$(dirname "$0")/.."

gen=build/release/src/tarn-snapshot-gen
programs=build/fuzz/fuzz/fuzz-seed-programs
reader=fuzz/corpus/snapshot_reader
run=fuzz/corpus/whole_run
decoder=fuzz/corpus/program_decoder
mkdir -p "$reader" "$run" "$decoder"

for example in examples/*.json; do
  cp "$example" "$reader/example-$(basename "$example")"
done
cp examples/repeat-4x3.json "$run/example-repeat-4x3.json"

for family in halo all-to-all broadcast ring gather paired repeat hazard mix; do
  for tiles in 2 5 16; do
    for transfers in 1 6; do
      name="$family-$tiles-$transfers.json"
      "$gen" --family "$family" --tiles "$tiles" --transfers "$transfers" --phases 2 --seed 1 -o "$run/$name"
      cp "$run/$name" "$reader/$name"
    done
  done
done
"$gen" --family paired --tiles 8 --transfers 6 --phases 1 --seed 2 --paired-percent 100 -o "$run/paired-64.json"
cp "$run/paired-64.json" "$reader/paired-64.json"

"$programs" "$decoder" examples/*.json "$run"/*-16-6.json
