#!/usr/bin/python3
"""What one call into the library costs from Python: the binding's ctypes
declarations against cffi's ABI mode over the same library, a property of
the binding with its lock, and, to weigh them against, one detection step on
a 320x240 frame.  A measurement, not a test:

    VEDRANO_LIBRARY=build/libvedrano.so PYTHONPATH=python bench/python_call_cost.py
"""
import ctypes
import timeit

import cffi
import numpy as np

import vedrano
from vedrano import lowlevel

ffi = cffi.FFI()
ffi.cdef("int32_t get2Fold(int32_t n); float vedranoGetChange(void);")
through_cffi = ffi.dlopen(lowlevel.path)
plain = ctypes.CDLL(lowlevel.path)
plain.get2Fold.argtypes, plain.get2Fold.restype = [ctypes.c_int32], ctypes.c_int32


def report(name, call, n):
    """The median of seven runs of n calls, and the fastest run."""
    runs = sorted(t / n for t in timeit.repeat(call, number=n, repeat=7))
    print(f"{runs[len(runs) // 2] * 1e9:9.0f}  {runs[0] * 1e9:9.0f}  {name}")


print("   median    fastest  (ns a call)")
cam = vedrano.open_host(64, 48)
cam.set_grid(2, 2)
for name, call in [
    ("ctypes get2Fold(320), the binding's checked int32", lambda: lowlevel.lib.get2Fold(320)),
    ("ctypes get2Fold(320), plain c_int32", lambda: plain.get2Fold(320)),
    ("cffi ABI get2Fold(320)", lambda: through_cffi.get2Fold(320)),
    ("ctypes vedranoGetChange()", lambda: lowlevel.lib.vedranoGetChange()),
    ("cffi ABI vedranoGetChange()", lambda: through_cffi.vedranoGetChange()),
    ("the binding's Camera.change (lock and call)", lambda: cam.change),
]:
    report(name, call, 200_000)
cam.close()

# What a call is weighed against: one detection step on a camera's frame.
frames = [np.random.default_rng(k).integers(0, 256, (240, 320, 3), dtype=np.uint8)
          for k in range(2)]
host = vedrano.open_host(320, 240)
host.set_grid(8, 6)
turn = iter(range(1 << 62))
report("the binding's process_frame, 320x240, 8x6 cells",
       lambda: host.process_frame(frames[next(turn) & 1]), 2_000)
host.close()
