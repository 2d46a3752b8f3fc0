"""The C interface of libvedrano through ctypes: every exported function with
its argument and result types, and the records in their field order.  This is
the one place the binding declares the C interface; a test reads
include/vedrano.h and checks every declaration here against it."""

from __future__ import annotations

import ctypes
import ctypes.util
import operator
import os
import pathlib
import sysconfig
from typing import Any, Iterator, Optional, Union

c_int32 = ctypes.c_int32


class CheckedInt32(ctypes.c_int32):
    """An int32 argument that refuses what would wrap: ctypes alone would pass
    2**31 as -2**31.  load() puts it in place of every c_int32 argument."""

    @classmethod
    def from_param(cls, value: Any) -> ctypes.c_int32:  # type: ignore[override]
        number = operator.index(value)  # TypeError for floats and strings
        if not -(2**31) <= number < 2**31:
            raise ValueError(f"{value} does not fit a 32-bit signed integer")
        return ctypes.c_int32(number)


class ImageRecord(ctypes.Structure):
    _fields_ = [
        ("width", c_int32),
        ("height", c_int32),
        ("bufWidth", c_int32),
        ("bufHeight", c_int32),
        ("buffer", ctypes.POINTER(ctypes.c_uint8)),
        ("image", ctypes.c_void_p),  # IplImage *
    ]


class Grabber(ctypes.Structure):
    _fields_ = [
        ("capture", ctypes.c_void_p),  # the library's capture handle
        ("internalTable", ctypes.POINTER(c_int32)),
        ("baseFrame", ctypes.POINTER(ImageRecord)),
        ("result", ctypes.POINTER(ImageRecord)),
        ("gridCols", c_int32),
        ("gridRows", c_int32),
        ("delta", c_int32),
        ("grabPending", c_int32),
        ("threshold", ctypes.c_float),
    ]


class VedranoSourceInfo(ctypes.Structure):
    _fields_ = [
        ("width", c_int32),
        ("height", c_int32),
        ("fps", ctypes.c_double),
        ("frameCount", ctypes.c_int64),
        ("live", c_int32),
    ]


_RECORD = ctypes.POINTER(ImageRecord)
CONSOLE_FN = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_void_p)

# name: (result type, argument types)
_SIGNATURES: dict[str, tuple[Any, list[Any]]] = {
    "vedranoVersion": (ctypes.c_char_p, []),
    "vedranoSizeOf": (c_int32, [ctypes.c_char_p]),
    "startCapture": (c_int32, [c_int32]),
    "startCaptureFrom": (c_int32, [ctypes.c_char_p]),
    "stopCapture": (c_int32, []),
    "get2Fold": (c_int32, [c_int32]),
    "creaImmagine": (_RECORD, [c_int32, c_int32]),
    "deleteImmagine": (c_int32, [_RECORD]),
    "fillImmagine": (c_int32, [_RECORD, c_int32, c_int32, c_int32]),
    "getBaseFrame": (_RECORD, []),
    "getResult": (_RECORD, []),
    "getLastFrame": (c_int32, [_RECORD]),
    "setGrid": (None, [c_int32, c_int32, c_int32, ctypes.c_float]),
    "setDelta": (c_int32, [c_int32]),
    "setThreshold": (c_int32, [ctypes.c_float]),
    "getGrid": (ctypes.POINTER(c_int32), []),
    "calculateGrid": (None, [ctypes.c_void_p, ctypes.c_void_p]),
    "grab": (None, []),
    "process": (c_int32, []),
    "grabAndShow": (c_int32, []),
    "grabAndProcess": (c_int32, []),
    "showOldFrame": (c_int32, []),
    "previewAvailable": (c_int32, []),
    # Extensions (VEDRANO_1.1)
    "vedranoLastError": (ctypes.c_char_p, []),
    "vedranoSetConsole": (c_int32, [c_int32, CONSOLE_FN, ctypes.c_void_p]),
    # Frame sources and host-supplied frames
    "vedranoSetBackend": (c_int32, [c_int32]),
    "vedranoSetTimeouts": (c_int32, [c_int32, c_int32]),
    "vedranoSetCaptureSize": (c_int32, [c_int32, c_int32]),
    "vedranoSetCameraControl": (c_int32, [c_int32, ctypes.c_double]),
    "vedranoSourceOpen": (ctypes.c_void_p, [ctypes.c_char_p]),
    "vedranoSourceOpenCamera": (ctypes.c_void_p, [c_int32]),
    "vedranoSourceInfo": (c_int32, [ctypes.c_void_p, ctypes.POINTER(VedranoSourceInfo)]),
    "vedranoSourceRead": (
        c_int32,
        [
            ctypes.c_void_p,
            ctypes.POINTER(ctypes.c_uint8),
            c_int32,
            c_int32,
            c_int32,
            ctypes.POINTER(ctypes.c_double),
            ctypes.POINTER(ctypes.c_int64),
        ],
    ),
    "vedranoSourceRewind": (c_int32, [ctypes.c_void_p]),
    "vedranoSourceClose": (None, [ctypes.c_void_p]),
    "vedranoStartHost": (c_int32, [c_int32, c_int32]),
    "vedranoProcessFrame": (
        c_int32,
        [ctypes.POINTER(ctypes.c_uint8), c_int32, c_int32, c_int32],
    ),
    "vedranoSetPreview": (c_int32, [c_int32]),
    # Detection
    "vedranoSetLevels": (c_int32, [c_int32]),
    "vedranoGetCounts": (ctypes.POINTER(c_int32), []),
    "vedranoGetLevels": (ctypes.POINTER(ctypes.c_float), []),
    "vedranoGetChange": (ctypes.c_float, []),
    "vedranoSetChannel": (c_int32, [c_int32]),
    "vedranoSetLearning": (c_int32, [ctypes.c_float, c_int32]),
    "vedranoSetLearningBands": (c_int32, [c_int32]),
    "vedranoSetShake": (c_int32, [c_int32]),
    "vedranoSetMask": (c_int32, [ctypes.POINTER(ctypes.c_uint8), c_int32]),
    "vedranoGetCoverage": (c_int32, [ctypes.POINTER(c_int32), ctypes.POINTER(c_int32)]),
    "vedranoSetDifferenceImage": (c_int32, [c_int32]),
    "vedranoSetGainCompensation": (c_int32, [c_int32]),
    "vedranoGetGain": (c_int32, [ctypes.POINTER(ctypes.c_float)]),
    "vedranoSetAdaptiveDelta": (c_int32, [ctypes.c_float, ctypes.c_float]),
    "vedranoGetDelta": (c_int32, [ctypes.POINTER(c_int32), ctypes.POINTER(ctypes.c_float)]),
    "vedranoRenewCells": (c_int32, [ctypes.POINTER(ctypes.c_uint8), c_int32]),
}


def _candidates() -> Iterator[Union[str, pathlib.Path]]:
    """VEDRANO_LIBRARY; then the build trees of the README's commands beside
    this checkout; then the prefix this package is installed in; then the
    system's library search."""
    env = os.environ.get("VEDRANO_LIBRARY")
    if env:
        yield env
    package = pathlib.Path(__file__).resolve().parent
    root = package.parents[1]
    if (root / "include" / "vedrano.h").exists():  # a checkout
        for build in ("build", "build-run", "build-release"):
            yield root / build / "libvedrano.so"
    # <prefix>/lib/python3/dist-packages/vedrano or .../lib/python3.X/site-packages/vedrano
    for up in package.parents:
        if up.name.startswith("python3") and up.parent.name in ("lib", "lib64"):
            prefix = up.parent.parent
            multiarch = sysconfig.get_config_var("MULTIARCH")
            for libdir in ["lib", "lib64"] + (["lib/" + multiarch] if multiarch else []):
                yield prefix / libdir / "libvedrano.so.1"
            break
    yield pathlib.Path("/usr/local/lib/libvedrano.so.1")
    found = ctypes.util.find_library("vedrano")
    if found:
        yield found
    yield "libvedrano.so.1"


# The file the library was loaded from.
path: Optional[str] = None


def load() -> ctypes.CDLL:
    """Loads the library and gives every function its types; OSError when
    it is not found or its records are not the size declared here."""
    global path
    errors = []
    for name in _candidates():
        if isinstance(name, pathlib.Path) and not name.exists():
            continue
        try:
            lib = ctypes.CDLL(str(name))
            path = str(name)
            break
        except OSError as e:
            errors.append(f"{name}: {e}")
    else:
        raise OSError("libvedrano not found (set VEDRANO_LIBRARY): " + "; ".join(errors))
    for fname, (restype, argtypes) in _SIGNATURES.items():
        fn = getattr(lib, fname)
        fn.restype = restype
        fn.argtypes = [CheckedInt32 if t is c_int32 else t for t in argtypes]
    record: type[ctypes.Structure]
    for record in (Grabber, ImageRecord):
        size = lib.vedranoSizeOf(record.__name__.encode())
        if size != ctypes.sizeof(record):
            raise OSError(
                f"{record.__name__} is {size} bytes in the library "
                f"but {ctypes.sizeof(record)} here: mismatched build"
            )
    return lib


lib = load()
_my_grabber = ctypes.POINTER(Grabber).in_dll(lib, "myGrabber")


def grabber() -> Optional[Grabber]:
    """The open grabber, read afresh from myGrabber, or None."""
    return _my_grabber.contents if _my_grabber else None
