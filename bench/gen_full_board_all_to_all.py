#!/usr/bin/env python3
"""Writes the largest all-to-all phase of the board: each of the 1472 tiles
sends WORDS words to every other tile, each payload landing at its own
address (about 72 MB for 2 words).

    python3 bench/gen_full_board_all_to_all.py OUT.json [WORDS]
"""
import json
import sys

TILES = 1472


def main() -> None:
    out = sys.argv[1]
    words = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    transfers = [
        {
            "source": source,
            "source_addresses": [0x1000],
            "destinations": [
                {"tile": tile, "address": 0x10000 + source * 4 * words} for tile in range(TILES) if tile != source
            ],
            "words": words,
            "width": "Word32",
        }
        for source in range(TILES)
    ]
    with open(out, "w") as f:
        json.dump({"schema_version": 3, "tile_count": TILES, "phases": [{"phase": 0, "transfers": transfers}]}, f)


if __name__ == "__main__":
    main()
