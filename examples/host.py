#!/usr/bin/python3
"""Prints the grid of every frame of a camera or clip: host.py [SOURCE]"""
import sys

import vedrano


def main() -> None:
    source: int | str = sys.argv[1] if len(sys.argv) > 1 else 0
    with vedrano.open(source) as cam:
        cam.set_grid(8, 6, delta=30, threshold=0.05)
        for frame in range(50):
            try:
                cells = cam.process()  # numpy int32, shape (rows, cols)
            except vedrano.EndOfStream:
                break
            print(f"frame {frame}")
            for row in cells:
                print("".join("#" if c == 1 else "." for c in row))


if __name__ == "__main__":
    main()
