"""Python binding of libvedrano: a camera turned into a grid of change detectors.

    with vedrano.open(0) as cam:             # or vedrano.open("clip.avi")
        cam.set_grid(8, 6, delta=30, threshold=0.05)
        cells = cam.process()                # numpy int32, shape (rows, cols)

``cam.reference`` and ``cam.difference`` are numpy views (height, width, 3)
straight onto the library's buffers, with no copy: they stay valid until the
camera is closed (or opened again elsewhere); do not use them after that.
The low level is in ``vedrano.lowlevel``: every exported function, the
``Grabber`` and ``ImageRecord`` records, and ``grabber()``.
"""

import contextlib
import ctypes
import os
import sys
import tempfile

import numpy as np

from . import _lowlevel as lowlevel

__all__ = ["open", "Camera", "Error", "EndOfStream", "lowlevel", "version"]

_lib = lowlevel.lib


class Error(RuntimeError):
    """A failed call: ``result`` is the library's status, ``message`` its line."""

    def __init__(self, result, message):
        super().__init__(f"{message} (result {result})")
        self.result = result
        self.message = message


class EndOfStream(Error):
    """The source delivered no more frames (process() returned -2)."""


def version():
    return _lib.vedranoVersion().decode()


_libc = ctypes.CDLL(None)
# Where the library's console lines land during a call; made once, since
# process() goes through here on every frame.
_captured = tempfile.TemporaryFile()


def _call(fn, *args):
    """Calls fn, returning (result, the lines the library printed).  The lines
    still reach standard output, as they would without the binding."""
    sys.stdout.flush()
    _libc.fflush(None)
    _captured.seek(0)
    _captured.truncate()
    saved = os.dup(1)
    try:
        os.dup2(_captured.fileno(), 1)
        result = fn(*args)
        _libc.fflush(None)
    finally:
        os.dup2(saved, 1)
        os.close(saved)
    _captured.seek(0)
    text = _captured.read().decode(errors="replace")
    if text:
        sys.stdout.write(text)
        sys.stdout.flush()
    return result, [line for line in text.splitlines() if line]


def _view(record_ptr):
    """(height, width, 3) uint8 view of a record's visible area, no copy."""
    record = record_ptr.contents
    size = record.bufWidth * 3 * record.bufHeight
    flat = np.ctypeslib.as_array(record.buffer, shape=(size,))
    return np.lib.stride_tricks.as_strided(
        flat, shape=(record.height, record.width, 3), strides=(record.bufWidth * 3, 3, 1)
    )


# The Camera that owns the library's one grabber; the library reuses memory,
# so the grabber's address cannot tell one opening from the next.
_owner = None


class Camera:
    """The library's one open grabber.  Opening another closes this one."""

    def __init__(self, source):
        if isinstance(source, int):
            result, lines = _call(_lib.startCapture, source)
        else:
            result, lines = _call(_lib.startCaptureFrom, os.fsencode(source))
        global _owner
        # The library closed any grabber that was open, whoever opened it.
        _owner = None
        if result != 0:
            raise Error(result, lines[-1] if lines else f"cannot open {source!r}")
        _owner = self

    def _open_grabber(self):
        g = lowlevel.grabber()
        if _owner is not self or g is None:
            raise Error(-1, "the camera is closed")
        return g

    def close(self):
        global _owner
        if _owner is self:
            _call(_lib.stopCapture)
            _owner = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def set_grid(self, cols, rows, delta=30, threshold=0.05):
        self._open_grabber()
        _, lines = _call(_lib.setGrid, cols, rows, delta, threshold)
        if not _lib.getGrid():
            raise Error(-1, lines[-1] if lines else "no cell table")

    def grab(self):
        """Asks for a new reference: the next process() takes its frame."""
        self._open_grabber()
        _lib.grab()

    def process(self):
        """One detection step; the cell table as int32 (rows, cols), a copy."""
        g = self._open_grabber()
        result, lines = _call(_lib.process)
        if result != 0:
            kind = EndOfStream if result == -2 else Error
            raise kind(result, lines[-1] if lines else "process failed")
        n = g.gridRows * g.gridCols
        cells = np.ctypeslib.as_array(g.internalTable, shape=(n,))
        return cells.reshape(g.gridRows, g.gridCols).copy()

    @property
    def reference(self):
        return _view(self._open_grabber().baseFrame)

    @property
    def difference(self):
        return _view(self._open_grabber().result)

    @property
    def grid(self):
        """(cols, rows) as stored after the library's corrections."""
        g = self._open_grabber()
        if not g.internalTable:
            raise Error(-1, "no grid: call set_grid first")
        return g.gridCols, g.gridRows

    @property
    def delta(self):
        return self._open_grabber().delta

    @property
    def threshold(self):
        return self._open_grabber().threshold


def open(source=0):
    """Opens camera `source` (an int) or a clip, pattern or URL (a string)."""
    return Camera(source)


# ---- Frame sources and host-supplied frames ---------------------------------

__all__ += ["Source", "HostCamera", "open_source", "open_host"]


def _last_error():
    return (_lib.vedranoLastError() or b"").decode(errors="replace")


def _bgr_buffer(frame, writable):
    """(pointer, width, height, stride) of a (height, width, 3) uint8 array
    whose pixels are packed within each row (rows may be apart)."""
    if not isinstance(frame, np.ndarray) or frame.dtype != np.uint8 or frame.ndim != 3 \
            or frame.shape[2] != 3 or frame.strides[1:] != (3, 1) or frame.strides[0] < 0:
        raise ValueError("expected a (height, width, 3) uint8 array with packed rows")
    if writable and not frame.flags.writeable:
        raise ValueError("the array is read-only")
    height, width = frame.shape[:2]
    pointer = frame.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))
    return pointer, width, height, frame.strides[0]


class Source:
    """A frame source of its own: a camera index, or a file, image-sequence
    pattern or URL, opened by the library's rules.  It shares nothing with the
    grabber.  ``width``, ``height``, ``fps``, ``frame_count`` and ``live``
    describe it (0 where unknown)."""

    def __init__(self, source):
        self._handle = None
        if isinstance(source, int):
            handle = _lib.vedranoSourceOpenCamera(source)
        else:
            handle = _lib.vedranoSourceOpen(os.fsencode(source))
        if not handle:
            raise Error(-1, _last_error() or f"cannot open {source!r}")
        self._handle = handle
        info = lowlevel.VedranoSourceInfo()
        _lib.vedranoSourceInfo(handle, ctypes.byref(info))
        self.width, self.height = info.width, info.height
        self.fps, self.frame_count, self.live = info.fps, info.frameCount, bool(info.live)

    def _open_handle(self):
        if not self._handle:
            raise Error(-1, "the source is closed")
        return self._handle

    def read(self, out=None):
        """The next frame as (frame, seconds, position).  Into `out` when
        given (any size: the frame is converted to it), else into a new
        (height, width, 3) uint8 BGR array.  EndOfStream when none came."""
        handle = self._open_handle()
        if out is None:
            out = np.empty((self.height, self.width, 3), np.uint8)
        pointer, width, height, stride = _bgr_buffer(out, writable=True)
        seconds, position = ctypes.c_double(), ctypes.c_int64()
        result = _lib.vedranoSourceRead(handle, pointer, width, height, stride,
                                        ctypes.byref(seconds), ctypes.byref(position))
        if result != 0:
            kind = EndOfStream if result == -2 else Error
            raise kind(result, _last_error())
        return out, seconds.value, position.value

    def rewind(self):
        if _lib.vedranoSourceRewind(self._open_handle()) != 0:
            raise Error(-1, _last_error())

    def close(self):
        if self._handle:
            _lib.vedranoSourceClose(self._handle)
            self._handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __del__(self):
        self.close()


class HostCamera(Camera):
    """The library's grabber with no capture: frames come from the host
    through process_frame().  Everything else is as for a Camera."""

    def __init__(self, width, height):
        global _owner
        result, lines = _call(_lib.vedranoStartHost, width, height)
        _owner = None
        if result != 0:
            raise Error(result, _last_error() or (lines[-1] if lines else "cannot start"))
        _owner = self

    def process_frame(self, frame):
        """One detection step on `frame`, a (height, width, 3) uint8 BGR
        array of any size; the cell table as int32 (rows, cols), a copy."""
        g = self._open_grabber()
        frame = np.asarray(frame)
        if frame.ndim == 3 and frame.dtype == np.uint8 and frame.strides[1:] != (3, 1):
            frame = np.ascontiguousarray(frame)
        pointer, width, height, stride = _bgr_buffer(frame, writable=False)
        result, lines = _call(_lib.vedranoProcessFrame, pointer, width, height, stride)
        if result != 0:
            raise Error(result, _last_error() or (lines[-1] if lines else "process failed"))
        n = g.gridRows * g.gridCols
        cells = np.ctypeslib.as_array(g.internalTable, shape=(n,))
        return cells.reshape(g.gridRows, g.gridCols).copy()


def open_source(source=0):
    """A Source for camera `source` (an int) or a clip, pattern or URL."""
    return Source(source)


def open_host(width, height):
    """A HostCamera for frames of width x height passed in by the host."""
    return HostCamera(width, height)
