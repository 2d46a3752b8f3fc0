#!/usr/bin/python3
"""What one call into the library costs from Python: the binding's ctypes
declarations against cffi's ABI mode over the same library, and a property
of the binding with its lock.  A measurement, not a test:

    VEDRANO_LIBRARY=build/libvedrano.so PYTHONPATH=python bench/python_call_cost.py
"""
import ctypes
import timeit

import cffi

import vedrano
from vedrano import lowlevel

ffi = cffi.FFI()
ffi.cdef("int32_t get2Fold(int32_t n); float vedranoGetChange(void);")
through_cffi = ffi.dlopen(lowlevel.path)
plain = ctypes.CDLL(lowlevel.path)
plain.get2Fold.argtypes, plain.get2Fold.restype = [ctypes.c_int32], ctypes.c_int32

cam = vedrano.open_host(64, 48)
cam.set_grid(2, 2)
cases = [
    ("ctypes get2Fold(320), the binding's checked int32", lambda: lowlevel.lib.get2Fold(320)),
    ("ctypes get2Fold(320), plain c_int32", lambda: plain.get2Fold(320)),
    ("cffi ABI get2Fold(320)", lambda: through_cffi.get2Fold(320)),
    ("ctypes vedranoGetChange()", lambda: lowlevel.lib.vedranoGetChange()),
    ("cffi ABI vedranoGetChange()", lambda: through_cffi.vedranoGetChange()),
    ("the binding's Camera.change (lock and call)", lambda: cam.change),
]
# The median of seven runs of 200,000 calls each, and the fastest run.
print(" median  fastest  (ns a call)")
for name, call in cases:
    n = 200_000
    runs = sorted(t / n for t in timeit.repeat(call, number=n, repeat=7))
    print(f"{runs[len(runs) // 2] * 1e9:7.0f}  {runs[0] * 1e9:7.0f}  {name}")
cam.close()
