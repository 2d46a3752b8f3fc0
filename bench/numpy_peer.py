#!/usr/bin/python3
"""The peer a home-automation user runs instead of the command: ffmpeg decodes
to a small grey picture on a pipe, and NumPy keeps a running average of it and
counts the changed pixels of each cell of a grid, as popular motion scripts do.

    numpy_peer.py CLIP WIDTHxHEIGHT [--grid COLSxROWS]

WIDTHxHEIGHT is the picture ffmpeg's scale=640:-2 gives for the clip.  Prints
the frames read and the cell-frames found changed; scripts/bench-pipeline.sh
times it (ffmpeg included) beside the command.
"""
import subprocess
import sys

import numpy as np


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    clip = sys.argv[1]
    width, height = (int(v) for v in sys.argv[2].split("x"))
    cols, rows = 8, 6
    if len(sys.argv) == 5 and sys.argv[3] == "--grid":
        cols, rows = (int(v) for v in sys.argv[4].split("x"))
    decoder = subprocess.Popen(
        ["ffmpeg", "-nostdin", "-loglevel", "error", "-i", clip,
         "-vf", f"scale={width}:-2,format=gray", "-f", "rawvideo", "-"],
        stdout=subprocess.PIPE)
    size = width * height
    cw, ch = width // cols, height // rows
    average = None
    frames = changed = 0
    while True:
        data = decoder.stdout.read(size)
        if len(data) < size:
            break
        frame = np.frombuffer(data, np.uint8).reshape(height, width).astype(np.float32)
        if average is None:
            average = frame.copy()
        # A pixel changed when it is 30 away from the running average; a
        # cell when 5 % of its pixels did.
        moved = np.abs(frame - average) > 30
        cells = moved[:rows * ch, :cols * cw].reshape(rows, ch, cols, cw).mean(axis=(1, 3))
        changed += int((cells > 0.05).sum())
        average += 0.05 * (frame - average)
        frames += 1
    decoder.wait()
    print(f"frames {frames} changed {changed}")
    return 0 if decoder.returncode == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
