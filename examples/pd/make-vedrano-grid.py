#!/usr/bin/python3
"""Writes to standard output a Pure Data patch that shows what `vedrano --osc` sends.

A toggle per cell, a slider per cell's level, the frame counter and the
motion state, laid out inside the patch's window at any grid size.  Other
patches can listen to the same streams on [r vedrano-frame],
[r vedrano-row], [r vedrano-cell] (col row on), [r vedrano-level] (col row
level) and [r vedrano-event] (kind seq frame time cells peak).

    make-vedrano-grid.py [--cols 8] [--rows 6] [--port 9000] > vedrano-grid.pd
"""
import argparse
import math
import sys

# Pd's box metrics at font size 12: a character's width, a line's height.
CHAR_W, LINE_H = 7, 18
# A comment wraps at 60 characters.
COMMENT_CHARS = 60
MARGIN = 20


def extent(kind, text):
    """(width, height) a box of this kind and text takes on the canvas."""
    words = text.split()
    if kind == "obj" and words[0] == "tgl":
        return int(words[1]), int(words[1])
    if kind == "obj" and words[0] == "vsl":
        return int(words[1]), int(words[2])
    if kind == "floatatom":
        return int(words[0]) * CHAR_W + 4, LINE_H
    if kind == "text":
        lines = math.ceil(len(text) / COMMENT_CHARS)
        return min(len(text), COMMENT_CHARS) * CHAR_W, lines * LINE_H
    return len(text.replace("\\", "")) * CHAR_W + 6, LINE_H


class Patch:
    def __init__(self):
        self.lines = []
        self.count = 0
        self.right = self.bottom = 0

    def add(self, kind, x, y, text):
        self.lines.append(f"#X {kind} {x} {y} {text};")
        w, h = extent(kind, text)
        self.right = max(self.right, x + w)
        self.bottom = max(self.bottom, y + h)
        self.count += 1
        return self.count - 1

    def obj(self, x, y, text):
        return self.add("obj", x, y, text)

    def msg(self, x, y, text):
        return self.add("msg", x, y, text)

    def comment(self, x, y, text):
        return self.add("text", x, y, text)

    def wire(self, a, outlet, b, inlet):
        self.lines.append(f"#X connect {a} {outlet} {b} {inlet};")

    def text(self):
        """The patch, its window just large enough for every box."""
        window = f"#N canvas 40 40 {self.right + MARGIN} {self.bottom + MARGIN} 12;"
        return "\n".join([window] + self.lines) + "\n"


def build(cols, rows, port, host, monitor):
    p = Patch()
    p.comment(20, 10, "vedrano --osc HOST:" + str(port) + " sends here: a toggle a cell "
              "\\, a slider a level \\, and the motion state.")
    listen = f"listen {port}" + (f" {host}" if host else "")
    load = p.obj(20, 40, "loadbang")
    lis = p.msg(20, 66, listen)
    net = p.obj(20, 92, "netreceive -u -b")
    parse = p.obj(20, 118, "oscparse")
    trim = p.obj(20, 144, "list trim")
    top = p.obj(20, 170, "route vedrano")
    kinds = p.obj(20, 196, "route frame row cell levels event")
    p.wire(load, 0, lis, 0)
    p.wire(lis, 0, net, 0)
    p.wire(net, 0, parse, 0)
    p.wire(parse, 0, trim, 0)
    p.wire(trim, 0, top, 0)
    p.wire(top, 0, kinds, 0)

    # /vedrano/frame n cols rows active
    frame_tap = p.obj(20, 240, "s vedrano-frame")
    frame_unpack = p.obj(150, 240, "unpack f f f f")
    frame_box = p.add("floatatom", 150, 266, "8 0 0 0 frame - - 0")
    active_box = p.add("floatatom", 240, 266, "5 0 0 0 active - - 0")
    p.wire(kinds, 0, frame_tap, 0)
    p.wire(kinds, 0, frame_unpack, 0)
    p.wire(frame_unpack, 0, frame_box, 0)
    p.wire(frame_unpack, 3, active_box, 0)

    # /vedrano/row i v0 ... for listeners only.
    row_tap = p.obj(320, 240, "s vedrano-row")
    p.wire(kinds, 1, row_tap, 0)

    # /vedrano/cell col row value: on when above 0 (+1, or 1 with --binary).
    cell_unpack = p.obj(20, 310, "unpack f f f")
    cell_on = p.obj(120, 336, "> 0")
    cell_pack = p.obj(20, 362, "pack f f f")
    cell_send = p.msg(20, 388, "\\; vedrano-cell-\\$1-\\$2 \\$3")
    cell_tap = p.obj(20, 414, "s vedrano-cell")
    p.wire(kinds, 2, cell_unpack, 0)
    p.wire(cell_unpack, 2, cell_on, 0)
    p.wire(cell_on, 0, cell_pack, 2)
    p.wire(cell_unpack, 1, cell_pack, 1)
    p.wire(cell_unpack, 0, cell_pack, 0)
    p.wire(cell_pack, 0, cell_send, 0)
    p.wire(cell_pack, 0, cell_tap, 0)

    # /vedrano/levels row f0 f1 ...: walked one level at a time.
    lv_split = p.obj(300, 310, "t a a")
    lv_row = p.obj(420, 336, "list split 1")
    lv_rest = p.obj(300, 336, "list split 1")
    lv_two = p.obj(300, 362, "t a a")
    lv_store = p.obj(520, 440, "list store")
    lv_len = p.obj(300, 388, "list length")
    lv_go = p.obj(300, 414, "t f b")
    lv_zero = p.msg(360, 440, "0")
    lv_until = p.obj(300, 440, "until")
    lv_count = p.obj(300, 466, "f")
    lv_next = p.obj(340, 466, "+ 1")
    lv_index = p.obj(300, 492, "t f f")
    lv_get = p.msg(420, 492, "get \\$1 1")
    lv_pack = p.obj(300, 544, "pack f f f")
    lv_send = p.msg(300, 570, "\\; vedrano-level-\\$1-\\$2 \\$3")
    lv_tap = p.obj(300, 596, "s vedrano-level")
    p.wire(kinds, 3, lv_split, 0)
    p.wire(lv_split, 1, lv_row, 0)
    p.wire(lv_row, 0, lv_pack, 1)
    p.wire(lv_split, 0, lv_rest, 0)
    p.wire(lv_rest, 1, lv_two, 0)
    p.wire(lv_two, 1, lv_store, 1)
    p.wire(lv_two, 0, lv_len, 0)
    p.wire(lv_len, 0, lv_go, 0)
    p.wire(lv_go, 1, lv_zero, 0)
    p.wire(lv_zero, 0, lv_count, 1)
    p.wire(lv_go, 0, lv_until, 0)
    p.wire(lv_until, 0, lv_count, 0)
    p.wire(lv_count, 0, lv_next, 0)
    p.wire(lv_next, 0, lv_count, 1)
    p.wire(lv_count, 0, lv_index, 0)
    p.wire(lv_index, 1, lv_get, 0)
    p.wire(lv_get, 0, lv_store, 0)
    p.wire(lv_store, 0, lv_pack, 2)
    p.wire(lv_index, 0, lv_pack, 0)
    p.wire(lv_pack, 0, lv_send, 0)
    p.wire(lv_pack, 0, lv_tap, 0)

    # /vedrano/event kind seq frame time cells peak
    ev_tap = p.obj(600, 240, "s vedrano-event")
    ev_print = p.obj(600, 266, "print vedrano-event")
    ev_route = p.obj(600, 292, "route motion_start motion_end")
    ev_on = p.msg(600, 318, "1")
    ev_off = p.msg(640, 318, "0")
    moving = p.obj(600, 350, "tgl 25 0 vedrano-moving-shown empty moving 30 12 0 12 "
                   "#fcfcfc #b40000 #000000 0 1")
    p.wire(kinds, 4, ev_tap, 0)
    p.wire(kinds, 4, ev_print, 0)
    p.wire(kinds, 4, ev_route, 0)
    p.wire(ev_route, 0, ev_on, 0)
    p.wire(ev_route, 1, ev_off, 0)
    p.wire(ev_on, 0, moving, 0)
    p.wire(ev_off, 0, moving, 0)

    # The grids, right of the plumbing: toggles for cells, sliders for
    # levels, row by row.  Large grids get smaller widgets (down to Pd's
    # smallest toggle), so the window stays near a screen's size.
    pitch = 20 if max(cols, rows) <= 16 else max(10, 320 // max(cols, rows))
    level_pitch = max(pitch + 4, min(70, 480 // rows))
    slider_w = max(8, pitch - 5)
    left, top = p.right + 40, 40
    levels_left = left + cols * pitch + 30
    p.comment(left, top - 24, "cells")
    p.comment(levels_left, top - 24, "levels")
    for r in range(rows):
        for c in range(cols):
            p.obj(left + c * pitch, top + r * pitch,
                  f"tgl {pitch - 2} 0 vedrano-cell-{c}-{r}-shown vedrano-cell-{c}-{r} empty "
                  "17 7 0 10 #fcfcfc #b40000 #000000 0 1")
            p.obj(levels_left + c * pitch, top + r * level_pitch,
                  f"vsl {slider_w} {level_pitch - 10} 0 1 0 0 vedrano-level-{c}-{r}-shown "
                  f"vedrano-level-{c}-{r} empty 0 -9 0 10 #fcfcfc #0040b4 #000000 0 1")

    if monitor:
        # What a test reads on standard error: every stream and every widget.
        ready = p.obj(700, 40, "print ready")
        p.wire(load, 0, ready, 0)
        taps = [("vedrano-frame", "frame"), ("vedrano-row", "row"), ("vedrano-cell", "cell"),
                ("vedrano-level", "level"), ("vedrano-event", "event"),
                ("vedrano-moving-shown", "moving")]
        for r in range(rows):
            for c in range(cols):
                taps.append((f"vedrano-cell-{c}-{r}-shown", f"shown-cell {c} {r}"))
                taps.append((f"vedrano-level-{c}-{r}-shown", f"shown-level {c} {r}"))
        # Right of everything else, out of the way.
        x = p.right + 40
        for k, (name, label) in enumerate(taps):
            y = 40 + k * 3
            rcv = p.obj(x, y, f"r {name}")
            pre = p.obj(x + 180, y, f"list prepend {label}")
            trim2 = p.obj(x + 340, y, "list trim")
            out = p.obj(x + 420, y, "print got")
            p.wire(rcv, 0, pre, 0)
            p.wire(pre, 0, trim2, 0)
            p.wire(trim2, 0, out, 0)
    return p.text()


def main():
    a = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0] + "\n\n" + __doc__.split("\n\n")[1],
        formatter_class=argparse.RawDescriptionHelpFormatter)
    a.add_argument("--cols", type=int, default=8, help="cell columns, 1 to 64 (default 8)")
    a.add_argument("--rows", type=int, default=6, help="cell rows, 1 to 64 (default 6)")
    a.add_argument("--port", type=int, default=9000,
                   help="the UDP port vedrano --osc sends to (default 9000)")
    a.add_argument("--host", default="", help="listen on this address only")
    a.add_argument("--monitor", action="store_true",
                   help="also print every stream and widget value (for tests)")
    o = a.parse_args()
    if not (1 <= o.cols <= 64 and 1 <= o.rows <= 64):
        a.error("--cols and --rows take 1 to 64")
    sys.stdout.write(build(o.cols, o.rows, o.port, o.host, o.monitor))


if __name__ == "__main__":
    main()
