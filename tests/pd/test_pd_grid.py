#!/usr/bin/python3
"""The Pure Data example, run headless: the vedrano command sends OSC over
loopback to the patch, and the patch's toggles, sliders and taps must show
what the command's JSON lines say.

    test_pd_grid.py VEDRANO_COMMAND SOURCE_DIR
"""
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import time

import cv2
import numpy as np

COLS, ROWS, FRAMES = 4, 3, 30


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def osc(addr, *args):
    def pad(b):
        return b + b"\0" * (4 - len(b) % 4)
    tags, data = ",", b""
    for a in args:
        if isinstance(a, int):
            tags, data = tags + "i", data + struct.pack(">i", a)
        elif isinstance(a, float):
            tags, data = tags + "f", data + struct.pack(">f", a)
        else:
            tags, data = tags + "s", data + pad(a.encode())
    return pad(addr.encode()) + pad(tags.encode()) + data


class Pd:
    def __init__(self, patch, log):
        self.log = log
        self.out = open(log, "w")
        self.proc = subprocess.Popen(
            ["pd", "-nogui", "-noaudio", "-nomidi", "-stderr", "-open", patch],
            stdout=self.out, stderr=subprocess.STDOUT)

    def lines(self):
        with open(self.log) as f:
            return f.read().splitlines()

    def wait_for(self, done, limit=15.0):
        until = time.monotonic() + limit
        while time.monotonic() < until:
            if done(self.lines()):
                return True
            if self.proc.poll() is not None:
                return False
            time.sleep(0.05)
        return False

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.out.close()


def got(lines, what):
    """The values of `got: WHAT ...` lines, as lists of words."""
    prefix = "got: " + what + " "
    return [l[len(prefix):].split() for l in lines if l.startswith(prefix)]


def scene(folder):
    """A bright square crossing a dark picture: known motion."""
    for i in range(FRAMES):
        f = np.full((120, 160, 3), (20, 30, 40), np.uint8)
        x = 5 + (i % 24) * 5
        cv2.rectangle(f, (x, 30), (x + 30, 60), (230, 220, 210), cv2.FILLED)
        cv2.imwrite(os.path.join(folder, "f%03d.png" % i), f)
    return os.path.join(folder, "f%03d.png")


def boxes(patch):
    """(window width, height) and every box of a patch as (kind, text, x0, y0,
    x1, y1), sized as Pd draws them at font size 12 (7 x 18 pixels a
    character; a comment wraps at 60 characters)."""
    lines = patch.split(";\n")
    w, h = (int(v) for v in lines[0].split()[4:6])
    found = []
    for line in lines[1:]:
        words = line.split()
        if len(words) < 4 or words[0] != "#X" or words[1] == "connect":
            continue
        kind, x, y, text = words[1], int(words[2]), int(words[3]), " ".join(words[4:])
        if kind == "obj" and words[4] == "tgl":
            size = (int(words[5]), int(words[5]))
        elif kind == "obj" and words[4] == "vsl":
            size = (int(words[5]), int(words[6]))
        elif kind == "floatatom":
            size = (7 * int(words[4]) + 4, 18)
        elif kind == "text":
            size = (7 * min(len(text), 60), 18 * -(-len(text) // 60))
        else:
            size = (7 * len(text.replace("\\", "")) + 6, 18)
        found.append((kind, text, x, y, x + size[0], y + size[1]))
    return (w, h), found


def check_layout(maker, check):
    """At any grid size every box lies inside the window, and no cell's
    toggle or slider lies on another box."""
    for cols, rows in [(1, 1), (8, 6), (16, 16), (17, 3), (3, 40), (64, 1), (1, 64), (64, 64)]:
        for monitor in [[], ["--monitor"]]:
            made = subprocess.run([sys.executable, maker, "--cols", str(cols), "--rows", str(rows)]
                                  + monitor, check=True, capture_output=True, text=True).stdout
            (w, h), found = boxes(made)
            outside = [b for b in found if b[2] < 0 or b[3] < 0 or b[4] > w or b[5] > h]
            check(not outside, f"{cols}x{rows}{monitor}: outside the {w}x{h} window: {outside[:3]}")
            def is_widget(b):
                return (b[1].startswith("tgl ") and " vedrano-cell-" in b[1]) or (
                    b[1].startswith("vsl ") and " vedrano-level-" in b[1])
            widgets = [b for b in found if is_widget(b)]
            check(len(widgets) == 2 * cols * rows, f"{cols}x{rows}: {len(widgets)} widgets")
            if not monitor:  # the monitor's taps are for tests only
                others = [b for b in found if not is_widget(b)]
                hits = [(a[1][:20], b[1][:20]) for a in widgets for b in others
                        if a[2] < b[4] and b[2] < a[4] and a[3] < b[5] and b[3] < a[5]]
                check(not hits, f"{cols}x{rows}: widgets on other boxes: {hits[:3]}")
            # Neighbouring cells do not overlap either (each grid is regular).
            for prefix in ("tgl", "vsl"):
                same = sorted((b for b in widgets if b[1].startswith(prefix)),
                              key=lambda b: (b[3], b[2]))
                check(all(a[4] <= b[2] or a[5] <= b[3] or b[4] <= a[2] or b[5] <= a[3]
                          for a, b in zip(same, same[1:])),
                      f"{cols}x{rows}: {prefix} widgets overlap")
            if not monitor:
                # Near a screen's size even for the largest grid.
                check(w <= 2600 and h <= 1400, f"{cols}x{rows}: a window of {w}x{h}")
    helptext = subprocess.run([sys.executable, maker, "--help"], check=True,
                              capture_output=True, text=True).stdout
    check("standard output" in helptext and "sends." in helptext,
          "the help does not say the patch goes to standard output: " + helptext)


def main():
    command, source_dir = sys.argv[1], sys.argv[2]
    maker = os.path.join(source_dir, "examples", "pd", "make-vedrano-grid.py")
    shipped = os.path.join(source_dir, "examples", "pd", "vedrano-grid.pd")
    failures = []

    def check(ok, what):
        if not ok:
            failures.append(what)
            print("FAIL:", what)

    check_layout(maker, check)

    # The shipped patch is the generator's, so what is tested is what ships.
    made = subprocess.run([sys.executable, maker], check=True, capture_output=True, text=True)
    with open(shipped) as f:
        check(f.read() == made.stdout, "examples/pd/vedrano-grid.pd is not the generator's output")

    helptext = subprocess.run([command, "--help"], capture_output=True, text=True).stdout
    pace = ["--no-realtime"] if "--no-realtime" in helptext else []

    with tempfile.TemporaryDirectory(prefix="vedrano-pd-") as tmp:
        source = scene(tmp)
        for binary in [False, True] if "--binary" in helptext else [False]:
            port = free_udp_port()
            patch = os.path.join(tmp, "grid.pd")
            with open(patch, "w") as f:
                f.write(subprocess.run(
                    [sys.executable, maker, "--cols", str(COLS), "--rows", str(ROWS),
                     "--port", str(port), "--host", "127.0.0.1", "--monitor"],
                    check=True, capture_output=True, text=True).stdout)
            pd = Pd(patch, os.path.join(tmp, "pd.log"))
            try:
                if not pd.wait_for(lambda l: "ready: bang" in l):
                    check(False, "pd did not start: " + "\n".join(pd.lines()))
                    continue
                args = [command, "--grid", "%dx%d" % (COLS, ROWS), "--osc",
                        "127.0.0.1:%d" % port, "--json"] + pace + (["--binary"] if binary else [])
                run = subprocess.run(args + [source], capture_output=True, text=True, timeout=60)
                check(run.returncode == 0, "the command failed: " + run.stderr)
                frames = [j for j in map(json.loads, run.stdout.splitlines())
                          if j.get("type", "frame") == "frame"]
                check(len(frames) > 0, "no frames in the JSON")
                last = frames[-1]
                check(any(c == 1 for row in last["cells"] for c in row) or
                      any(j["active"] > 0 for j in frames), "the scene shows no motion")
                pd.wait_for(lambda l: [str(last["frame"])] in
                            [g[:1] for g in got(l, "frame")], 10)
                # Levels and events as the command sends them, or, from a
                # command that has none yet, as the contracts shape them.
                json_events = [j for j in map(json.loads, run.stdout.splitlines())
                               if j.get("type") == "event"]
                pd.wait_for(lambda l: len(got(l, "event")) >= len(json_events), 5)
                # Levels and events as the command sends them; where it sends
                # none (no levels asked for, no event), as the contracts shape them.
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                levels_stand_in = not any(got(pd.lines(), "level"))
                if levels_stand_in:
                    s.sendto(osc("/vedrano/levels", 2, 0.0, 0.25, 0.5, 1.0), ("127.0.0.1", port))
                    pd.wait_for(lambda l: ["3", "2", "1"] in got(l, "shown-level"), 10)
                    lines = pd.lines()
                    check(["2", "2", "0.5"] in got(lines, "level"), "levels were not routed")
                    check(["3", "2", "1"] in got(lines, "shown-level"),
                          "a level did not reach its slider")
                events_stand_in = not json_events
                if events_stand_in:
                    s.sendto(osc("/vedrano/event", "motion_start", 1, 3, 0.12, 2, 0.5),
                             ("127.0.0.1", port))
                    s.sendto(osc("/vedrano/event", "motion_end", 2, 9, 0.36, 3, 0.75),
                             ("127.0.0.1", port))
                    pd.wait_for(lambda l: len(got(l, "event")) >= 2, 10)
                s.close()
                print("binary" if binary else "signed", "cells;",
                      "levels from a stand-in" if levels_stand_in else "levels from the command",
                      ";", "events from a stand-in" if events_stand_in else
                      "events from the command")
                lines = pd.lines()
                # Every frame the patch saw is one the command processed, the last among them.
                seen = [int(g[0]) for g in got(lines, "frame")]
                check(set(seen) <= {j["frame"] for j in frames}, "frames the command never sent")
                check(last["frame"] in seen, "the last frame did not arrive")
                frame_msg = [g for g in got(lines, "frame") if int(g[0]) == last["frame"]]
                if frame_msg:
                    check(frame_msg[0][1:4] == [str(COLS), str(ROWS), str(last["active"])],
                          "the frame message disagrees with the JSON")
                # Each toggle ends as the last frame's cell.
                state = {}
                for c, r, v in got(lines, "shown-cell"):
                    state[(int(c), int(r))] = int(float(v))
                want = {(c, r): 1 if last["cells"][r][c] == 1 else 0
                        for r in range(ROWS) for c in range(COLS)}
                check(state == want, "toggles %s, last frame %s" % (state, want))
                rows = [g for g in got(lines, "row") if g[0] == "0"]
                check(rows and [int(v) for v in rows[-1][1:]] == last["cells"][0],
                      "row 0 differs from the JSON")
                if not levels_stand_in:
                    lv = got(lines, "shown-level")
                    check(len(lv) >= COLS * ROWS, "sliders saw too few levels")
                events = got(lines, "event")
                kinds = [e[0] for e in events]
                check("motion_start" in kinds, "no motion_start reached the patch")
                moving = got(lines, "moving")
                check(moving and moving[0] == ["1"], "the motion toggle never came on")
                if not events_stand_in:
                    check(kinds == [e["kind"] for e in json_events],
                          "events differ from the JSON: %s" % kinds)
            finally:
                pd.stop()
    if failures:
        sys.exit(1)
    print("the Pure Data patch showed what the command sent")


if __name__ == "__main__":
    main()
