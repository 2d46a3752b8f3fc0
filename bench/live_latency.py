#!/usr/bin/python3
"""Frames of delay from a packet's arrival to its cells, for a live H.264 stream.

Serves an Annex B H.264 file (access units opened by delimiters, as x264's
aud=1 writes them) over TCP on 127.0.0.1, one access unit per write at the
stream's rate, and records when each write finished.  The command reads it
as a live URL with --json; each frame line's arrival is matched to its
access unit by source_frame (the first access unit is the first frame the
command decodes).  The delay of frame K is the line's arrival less the send
of access unit K, in frames of the stream.

  bench/live_latency.py build/tools/vedrano CLIP.h264 [--fps 25] [--seconds 20]

--closed sends each access unit together with the next one's delimiter, so
FFmpeg's H.264 parser sees the unit end at once (an RTP camera's marker bit
does the same for a depacketiser that uses it); without it the parser waits
for the next unit, one frame more.
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time

AUD = b"\x00\x00\x00\x01\x09"


def access_units(data):
    starts = []
    at = data.find(AUD)
    while at >= 0:
        starts.append(at)
        at = data.find(AUD, at + len(AUD))
    starts.append(len(data))
    return [data[a:b] for a, b in zip(starts, starts[1:])]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("command")
    parser.add_argument("clip")
    parser.add_argument("--fps", type=float, default=25.0)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--closed", action="store_true")
    parser.add_argument("--skip", type=int, default=25, help="frames left out at the start, at least")
    parser.add_argument("args", nargs="*", help="more options for the command")
    a = parser.parse_args()

    with open(a.clip, "rb") as f:
        units = access_units(f.read())
    if len(units) < 10:
        sys.exit("no access unit delimiters in the clip: encode it with -x264-params aud=1")
    count = min(len(units), int(a.seconds * a.fps))

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    command = subprocess.Popen(
        [a.command, "--json", "--timeout", "10", "--no-reconnect", *a.args,
         f"tcp://127.0.0.1:{port}"],
        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    arrivals = {}

    def read_lines():
        for line in command.stdout:
            now = time.monotonic()
            j = json.loads(line)
            if j.get("type") == "frame":
                arrivals.setdefault(j["source_frame"], now)

    reader = threading.Thread(target=read_lines, daemon=True)
    reader.start()
    listener.settimeout(10)
    conn, _ = listener.accept()
    conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sent = []
    start = time.monotonic()
    for k in range(count):
        due = start + k / a.fps
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        unit = units[k]
        if a.closed:
            # This unit without its own delimiter (sent ahead), the next one's after it.
            body = unit[len(AUD) + 1:] if k > 0 else unit
            nxt = units[k + 1][: len(AUD) + 1] if k + 1 < len(units) else b""
            unit = body + nxt
        conn.sendall(unit)
        sent.append(time.monotonic())
    time.sleep(1.0)
    conn.close()
    command.terminate()
    command.wait(timeout=10)
    reader.join(timeout=5)

    # The open reads ahead (probing the stream) and the frames it held come
    # out in a burst: only frames sent two seconds after the first line count.
    if not arrivals:
        sys.exit("no frame lines")
    settled = min(arrivals.values()) + 2.0
    first = next((k for k in range(count) if sent[k] >= settled), count)
    first = max(first, a.skip)
    delays = [(arrivals[k] - sent[k]) * a.fps for k in range(first, count) if k in arrivals]
    if not delays:
        sys.exit("no frame lines matched")
    worst = sorted(range(len(delays)), key=lambda i: -delays[i])[:3]
    print("worst:", ", ".join(f"frame {first + i} {delays[i]:.2f}" for i in sorted(worst)))
    delays.sort()
    print(f"from frame {first}: {len(delays)} frames of {count - first} matched; delay in frames at {a.fps:g} fps:"
          f" median {statistics.median(delays):.2f}, 95th {delays[int(0.95 * len(delays))]:.2f},"
          f" max {delays[-1]:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
