"""Python binding of libvedrano: a camera turned into a grid of change detectors.

    with vedrano.open(0) as cam:             # or vedrano.open("clip.avi")
        cam.set_grid(8, 6, delta=30, threshold=0.05)
        cells = cam.process()                # numpy int32, shape (rows, cols)

``cam.reference`` and ``cam.difference`` are numpy views (height, width, 3)
straight onto the library's buffers, with no copy.  A view stays readable
after the camera is closed (or another is opened): the binding then keeps
the record until the last view of it is gone.  The properties themselves
raise on a closed camera.

Every call into the library holds one process-wide lock, so threads may
share a camera.  The library's console lines go to the ``vedrano`` logger
(level INFO) instead of standard output, and the last one of a failed call
is in the exception.  ``open()`` asks for no preview window unless
``preview=True``.

The low level is in ``vedrano.lowlevel``: every exported function, the
``Grabber`` and ``ImageRecord`` records, and ``grabber()``.
"""

from __future__ import annotations

import ctypes
import logging
import operator
import os
import threading
import weakref
from typing import Any, Callable, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

from . import _lowlevel as lowlevel

#: A camera index, or a file, image-sequence pattern or URL.
SourceName = Union[int, str, "os.PathLike[str]"]
#: A (rows, cols) table of cells: +1 active, -1 not.
Cells = npt.NDArray[np.int32]
#: A (height, width, 3) 8-bit BGR picture.
Picture = npt.NDArray[np.uint8]

__all__ = ["open", "Camera", "Error", "EndOfStream", "lowlevel", "version"]

_lib = lowlevel.lib
_log = logging.getLogger("vedrano")

# One call into the library at a time, from any thread: the library itself
# takes no locks.  Reentrant, because the console callback runs inside calls.
_lock = threading.RLock()


class Error(RuntimeError):
    """A failed call.  ``reason`` says what failed, in the binding's words;
    ``result`` is the library's status; ``message`` is the library's console
    line for it (or its last-error text when it printed none)."""

    def __init__(self, result: int, reason: str, message: Optional[str] = None) -> None:
        self.result = result
        self.reason = reason
        self.message = message if message is not None else reason
        text = reason if message in (None, reason) else f"{reason} (library: {message})"
        super().__init__(f"{text} [result {result}]")


class EndOfStream(Error):
    """The source delivered no more frames (process() returned -2)."""


def version() -> str:
    """The loaded library's version, "MAJOR.MINOR.PATCH"."""
    return str(_lib.vedranoVersion().decode())


# The lines of the call in progress; read and cleared under _lock.
_lines: list[str] = []


def _on_line(line: Optional[bytes], _user: Any) -> None:
    text = line.decode(errors="replace") if line else ""
    _lines.append(text)
    _log.info("%s", text)


# Kept referenced: the library holds the bare function pointer.
_console_fn = lowlevel.CONSOLE_FN(_on_line)
_lib.vedranoSetConsole(2, _console_fn, None)  # VEDRANO_CONSOLE_CALLBACK


# Records to release that were given up while a call was running (the
# garbage collector may run inside the console callback): never re-enter the
# library then, release them after the call.
_in_call = False
_pending: list[int] = []


def _call(fn: Callable[..., Any], *args: Any) -> Tuple[Any, list[str], str]:
    """Calls fn under the lock: (result, its console lines, the last error)."""
    global _in_call
    with _lock:
        _lines.clear()
        _in_call = True
        try:
            result = fn(*args)
        finally:
            _in_call = False
        error = _lib.vedranoLastError()
        outcome = result, list(_lines), (error or b"").decode(errors="replace")
        while _pending:
            _release_record(_pending.pop())
        return outcome


def _release_record(address: int) -> None:
    with _lock:
        if _in_call:
            _pending.append(address)
        else:
            _lib.deleteImmagine(ctypes.cast(address, ctypes.POINTER(lowlevel.ImageRecord)))


def _int32(name: str, value: Any) -> int:
    """value as an int that fits int32, checked before it reaches C."""
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be an integer, not {type(value).__name__}") from None
    if not -(2**31) <= number < 2**31:
        raise ValueError(f"{name} = {value} does not fit a 32-bit signed integer")
    return number


def _grid_copy(g: lowlevel.Grabber, pointer: Any) -> npt.NDArray[Any]:
    """A (rows, cols) copy of a per-cell table of the grabber `g`."""
    flat = np.ctypeslib.as_array(pointer, shape=(g.gridRows * g.gridCols,))
    return flat.reshape(g.gridRows, g.gridCols).copy()


def _detail(lines: list[str], error: str) -> Optional[str]:
    """The library's own words for a failure: its console line, else its
    last-error text."""
    return lines[-1] if lines else (error or None)


class _Pixels:
    """Owner of the memory behind views of one record: numpy keeps it as the
    views' base, so it lives exactly as long as some view does."""

    def __init__(self, record_ptr: Any, lease: _Lease) -> None:
        record = record_ptr.contents
        self.lease = lease
        self.__array_interface__ = {
            "version": 3,
            "shape": (record.height, record.width, 3),
            "strides": (record.bufWidth * 3, 3, 1),
            "typestr": "|u1",
            "data": (ctypes.addressof(record.buffer.contents), False),
        }


class _Lease:
    """A grabber record that views read.  When the camera closes while views
    live, the record is taken from the grabber before stopCapture and
    released once the last view is gone."""

    def __init__(self, record_ptr: Any) -> None:
        self.address = ctypes.addressof(record_ptr.contents)
        self.state = {"detached": False}
        weakref.finalize(self, _Lease._release, self.address, self.state)

    @staticmethod
    def _release(address: int, state: dict[str, bool]) -> None:
        if state["detached"]:
            _release_record(address)


# The Camera that owns the library's one grabber; the library reuses memory,
# so the grabber's address cannot tell one opening from the next.
_owner: Optional[Camera] = None

_CHANNELS = {"first": 0, "any": 1, "luma": 2}


def _detection_call(camera: Camera, what: str, fn: Callable[..., int], *args: Any) -> None:
    with _lock:
        camera._open_grabber()
        result, lines, error = _call(fn, *args)
        if result != 0:
            raise Error(result, f"cannot set {what}: {error or 'failed'}", _detail(lines, error))


def _table(camera: Camera, getter: Callable[[], Any], what: str) -> npt.NDArray[Any]:
    """A copy of one of the library's per-cell tables, (rows, cols)."""
    with _lock:
        g = camera._open_grabber()
        pointer = getter()
        if not pointer:
            raise Error(-1, f"no {what}: call set_levels() and set_grid() first")
        return _grid_copy(g, pointer)


class Camera:
    """The library's one open grabber.  Opening another closes this one.

    A context manager: ``with vedrano.open(...) as cam:`` closes it at the
    end.  Every method raises ``Error`` once the camera is closed."""

    def __init__(self, source: SourceName, preview: bool = False) -> None:
        global _owner
        self._leases: dict[str, weakref.ref[_Lease]] = {}  # field -> its lease
        # Checked before anything is closed.
        index = _int32("camera index", source) if isinstance(source, (int, np.integer)) else None
        name = os.fsencode(source) if not isinstance(source, (int, np.integer)) else None
        with _lock:
            if _owner is not None:
                _owner._detach_views()
            # The library closes any open grabber itself; the choice of window
            # can only be made with none open.
            if lowlevel.grabber() is not None:
                _call(_lib.stopCapture)
            _owner = None
            _call(_lib.vedranoSetPreview, 1 if preview else 0)
            if index is not None:
                result, lines, error = _call(_lib.startCapture, index)
            else:
                result, lines, error = _call(_lib.startCaptureFrom, name)
            if result != 0:
                raise Error(result, f"cannot open {source!r}: {error or 'failed'}",
                            _detail(lines, error))
            _owner = self

    def _open_grabber(self) -> lowlevel.Grabber:
        """The grabber, when this camera still owns it.  Call under _lock."""
        g = lowlevel.grabber()
        if _owner is not self or g is None:
            raise Error(-1, "the camera is closed")
        return g

    def _detach_views(self) -> None:
        """Takes the records that views still read out of the grabber, so
        closing it cannot free them.  Call under _lock, before the close."""
        g = lowlevel.grabber()
        for field, ref in self._leases.items():
            lease = ref()
            if lease is not None and g is not None:
                lease.state["detached"] = True
                setattr(g, field, ctypes.POINTER(lowlevel.ImageRecord)())
        self._leases.clear()

    def close(self) -> None:
        """Closes the grabber (views taken from it stay readable)."""
        global _owner
        with _lock:
            if _owner is self:
                self._detach_views()
                _call(_lib.stopCapture)
                _owner = None

    def __enter__(self) -> Camera:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def set_grid(self, cols: int, rows: int, delta: int = 30, threshold: float = 0.05) -> None:
        """A grid of cols x rows cells and a fresh table.  `delta` is the
        per-pixel difference that counts as changed, `threshold` the fraction
        of a cell's pixels that must change.  The library corrects counts
        below 1 and clamps the rest (read back ``grid``, ``delta``,
        ``threshold``)."""
        args = (_int32("cols", cols), _int32("rows", rows), _int32("delta", delta),
                float(threshold))
        with _lock:
            g = self._open_grabber()
            _, lines, error = _call(_lib.setGrid, *args)
            if not g.internalTable:
                raise Error(-1, f"cannot make a grid of {cols} x {rows} cells: {error}",
                            _detail(lines, error))

    def grab(self) -> None:
        """Asks for a new reference: the next process() takes its frame."""
        with _lock:
            self._open_grabber()
            _call(_lib.grab)

    def process(self) -> Cells:
        """One detection step; the cell table as int32 (rows, cols), a copy."""
        with _lock:
            g = self._open_grabber()
            result, lines, error = _call(_lib.process)
            if result == -2:
                raise EndOfStream(result, "the source gave no more frames", _detail(lines, error))
            if result == -1:
                raise Error(result, "no cell table: call set_grid first", _detail(lines, error))
            if result != 0:
                raise Error(result, f"processing failed: {error or 'internal error'}",
                            _detail(lines, error))
            return _grid_copy(g, g.internalTable)

    def _view(self, field: str) -> Picture:
        with _lock:
            g = self._open_grabber()
            record_ptr = getattr(g, field)
            ref = self._leases.get(field)
            lease = ref() if ref is not None else None
            if lease is None:
                lease = _Lease(record_ptr)
                self._leases[field] = weakref.ref(lease)
            return np.asarray(_Pixels(record_ptr, lease))

    @property
    def reference(self) -> Picture:
        """The reference image, a (height, width, 3) view of the library's buffer."""
        return self._view("baseFrame")

    @property
    def difference(self) -> Picture:
        """|frame - reference| of the last process(), a view as ``reference``."""
        return self._view("result")

    @property
    def grid(self) -> Tuple[int, int]:
        """(cols, rows) as stored after the library's corrections."""
        with _lock:
            g = self._open_grabber()
            if not g.internalTable:
                raise Error(-1, "no grid: call set_grid first")
            return g.gridCols, g.gridRows

    @property
    def delta(self) -> int:
        """The per-pixel difference that counts as changed, as stored."""
        with _lock:
            return int(self._open_grabber().delta)

    @property
    def threshold(self) -> float:
        """The share of a cell's pixels that must change, as stored."""
        with _lock:
            return float(self._open_grabber().threshold)

    # ---- Detection: levels, channel rules, adaptive reference, shake, mask

    def set_levels(self, on: bool = True) -> None:
        """Per-cell counts and levels from every later evaluation (off by default)."""
        _detection_call(self, "levels", _lib.vedranoSetLevels, 1 if on else 0)

    def set_channel(self, rule: str) -> None:
        """Which channel differences decide: "first" (default), "any" or "luma"."""
        if rule not in _CHANNELS:
            raise ValueError(f"channel must be one of {sorted(_CHANNELS)}, not {rule!r}")
        _detection_call(self, "the channel rule", _lib.vedranoSetChannel, _CHANNELS[rule])

    def set_learning(self, rate: float, accept_frames: int = 0) -> None:
        """Adaptive reference: quiet pixels move `rate` of the way to each frame,
        pixels changed `accept_frames` evaluations in a row are taken in."""
        rate = float(rate)
        if not 0.0 <= rate <= 1.0:
            raise ValueError(f"rate = {rate} must be from 0 to 1")
        _detection_call(self, "learning", _lib.vedranoSetLearning, rate,
                        _int32("accept_frames", accept_frames))

    def set_learning_bands(self, bands: int) -> None:
        """Spread learning over `bands` evaluations, one band of rows each (1: all rows)."""
        _detection_call(self, "learning bands", _lib.vedranoSetLearningBands,
                        _int32("bands", bands))

    def set_shake(self, radius: int) -> None:
        """Camera-shake tolerance radius: 0 (off), 1 or 2 pixels."""
        _detection_call(self, "shake tolerance", _lib.vedranoSetShake, _int32("radius", radius))

    def set_mask(self, mask: Optional[npt.ArrayLike]) -> None:
        """Cells to leave out, a (rows, cols) array (true: masked), or None."""
        if mask is None:
            _detection_call(self, "the mask", _lib.vedranoSetMask, None, 0)
            return
        self._cells_call("mask", "the mask", _lib.vedranoSetMask, mask)

    def _cells_call(self, name: str, what: str, fn: Any, cells: npt.ArrayLike) -> None:
        """fn(bytes, count) on a (rows, cols) array of cells, true as 1."""
        flags = np.ascontiguousarray(np.asarray(cells) != 0, dtype=np.uint8)
        with _lock:
            g = self._open_grabber()
            if flags.shape != (g.gridRows, g.gridCols):
                raise ValueError(f"{name} shape {flags.shape} is not (rows, cols) = "
                                 f"({g.gridRows}, {g.gridCols})")
            pointer = flags.ctypes.data_as(ctypes.POINTER(ctypes.c_uint8))
            _detection_call(self, what, fn, pointer, flags.size)

    def set_difference_image(self, keep: bool) -> None:
        """False lets process() skip writing the difference image."""
        _detection_call(self, "the difference image", _lib.vedranoSetDifferenceImage,
                        1 if keep else 0)

    def set_gain_compensation(self, on: bool) -> None:
        """True scales each frame back to the reference's exposure before comparing."""
        _detection_call(self, "gain compensation", _lib.vedranoSetGainCompensation,
                        1 if on else 0)

    def set_adaptive_delta(self, noise_factor: float, dark_level: float = 0.0) -> None:
        """Each step's delta raised to noise_factor times the quiet cells' noise and,
        with dark_level, lowered for a reference darker than it (never below the
        noise); 0, 0 keeps set_grid's delta."""
        _detection_call(self, "the adaptive delta", _lib.vedranoSetAdaptiveDelta,
                        float(noise_factor), float(dark_level))

    @property
    def step_delta(self) -> Tuple[int, float]:
        """(delta, noise): the delta the last step compared with and the noise measured
        (-1 before any)."""
        delta, noise = ctypes.c_int32(), ctypes.c_float()
        with _lock:
            self._open_grabber()
            result, lines, error = _call(_lib.vedranoGetDelta, ctypes.byref(delta),
                                         ctypes.byref(noise))
            if result != 0:
                raise Error(result, f"no delta: {error or 'failed'}", _detail(lines, error))
        return int(delta.value), float(noise.value)

    @property
    def gain(self) -> Tuple[float, float, float]:
        """(b, g, r): the last frame's gains over the reference (1 when not compensated)."""
        values = (ctypes.c_float * 3)()
        with _lock:
            self._open_grabber()
            result, lines, error = _call(_lib.vedranoGetGain, values)
            if result != 0:
                raise Error(result, f"no gain: {error or 'failed'}", _detail(lines, error))
        return float(values[0]), float(values[1]), float(values[2])

    def renew_cells(self, cells: npt.ArrayLike) -> None:
        """Cells whose reference the next step takes from the frame, a (rows, cols) array."""
        self._cells_call("cells", "the cells to renew", _lib.vedranoRenewCells, cells)

    @property
    def counts(self) -> npt.NDArray[np.int32]:
        """Each cell's count of changed pixels in the last evaluation (int32)."""
        return _table(self, _lib.vedranoGetCounts, "counts")

    @property
    def levels(self) -> npt.NDArray[np.float32]:
        """Each cell's share of changed pixels in the last evaluation (float32)."""
        return _table(self, _lib.vedranoGetLevels, "levels")

    @property
    def change(self) -> Optional[float]:
        """Share of the examined pixels that changed, or None with levels off."""
        with _lock:
            self._open_grabber()
            value = _lib.vedranoGetChange()
            return None if value < 0 else float(value)

    @property
    def coverage(self) -> Tuple[int, int]:
        """(right, bottom): pixel columns and rows the grid leaves unexamined."""
        right, bottom = ctypes.c_int32(), ctypes.c_int32()
        _detection_call(self, "coverage", _lib.vedranoGetCoverage, ctypes.byref(right),
                        ctypes.byref(bottom))
        return right.value, bottom.value


def open(source: SourceName = 0, preview: bool = False) -> Camera:
    """Opens camera `source` (an int) or a clip, pattern or URL (a string).
    No preview window is made unless `preview` is true."""
    return Camera(source, preview=preview)


# ---- Frame sources and host-supplied frames ---------------------------------

__all__ += ["Source", "HostCamera", "open_source", "open_host"]


def _last_error() -> str:
    return (_lib.vedranoLastError() or b"").decode(errors="replace")


def _bgr_buffer(frame: Any, writable: bool) -> Tuple[Any, int, int, int]:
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

    def __init__(self, source: SourceName) -> None:
        # A source shares nothing with the grabber, so its calls stay out of
        # the process-wide lock (a read may wait for a stream); its own lock
        # keeps a close from freeing it under a read on another thread.
        self._guard = threading.Lock()
        self._handle: Optional[int] = None
        if isinstance(source, int):
            handle = _lib.vedranoSourceOpenCamera(_int32("camera index", source))
        else:
            handle = _lib.vedranoSourceOpen(os.fsencode(source))
        if not handle:
            raise Error(-1, _last_error() or f"cannot open {source!r}")
        self._handle = handle
        info = lowlevel.VedranoSourceInfo()
        _lib.vedranoSourceInfo(handle, ctypes.byref(info))
        self.width, self.height = info.width, info.height
        self.fps, self.frame_count, self.live = info.fps, info.frameCount, bool(info.live)

    def _open_handle(self) -> int:
        if not self._handle:
            raise Error(-1, "the source is closed")
        return self._handle

    def read(self, out: Optional[Picture] = None) -> Tuple[Picture, float, int]:
        """The next frame as (frame, seconds, position).  Into `out` when
        given (any size: the frame is converted to it), else into a new
        (height, width, 3) uint8 BGR array.  EndOfStream when none came."""
        if out is None:
            out = np.empty((self.height, self.width, 3), np.uint8)
        pointer, width, height, stride = _bgr_buffer(out, writable=True)
        seconds, position = ctypes.c_double(), ctypes.c_int64()
        with self._guard:
            result = _lib.vedranoSourceRead(self._open_handle(), pointer, width, height, stride,
                                            ctypes.byref(seconds), ctypes.byref(position))
            error = _last_error()
        if result != 0:
            kind = EndOfStream if result == -2 else Error
            raise kind(result, error)
        return out, seconds.value, position.value

    def rewind(self) -> None:
        """Back to the first frame of a file; Error for a live source."""
        with self._guard:
            if _lib.vedranoSourceRewind(self._open_handle()) != 0:
                raise Error(-1, _last_error())

    def close(self) -> None:
        """Closes the source; safe to repeat."""
        guard = getattr(self, "_guard", None)
        if guard is None:
            return
        with guard:
            if self._handle:
                _lib.vedranoSourceClose(self._handle)
                self._handle = None

    def __enter__(self) -> Source:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()


class HostCamera(Camera):
    """The library's grabber with no capture: frames come from the host
    through process_frame().  Everything else is as for a Camera."""

    def __init__(self, width: int, height: int) -> None:
        global _owner
        self._leases = {}
        size = (_int32("width", width), _int32("height", height))
        with _lock:
            if _owner is not None:
                _owner._detach_views()
            result, lines, error = _call(_lib.vedranoStartHost, *size)
            _owner = None
            if result != 0:
                raise Error(result, f"cannot start a grabber of {width} x {height}: {error}",
                            _detail(lines, error))
            _owner = self

    def process_frame(self, frame: npt.ArrayLike) -> Cells:
        """One detection step on `frame`, a (height, width, 3) uint8 BGR
        array of any size; the cell table as int32 (rows, cols), a copy."""
        pixels = np.asarray(frame)
        if pixels.ndim == 3 and pixels.dtype == np.uint8 and pixels.strides[1:] != (3, 1):
            pixels = np.ascontiguousarray(pixels)
        pointer, width, height, stride = _bgr_buffer(pixels, writable=False)
        with _lock:
            g = self._open_grabber()
            result, lines, error = _call(_lib.vedranoProcessFrame, pointer, width, height, stride)
            if result != 0:
                raise Error(result, f"processing the frame failed: {error or 'internal error'}",
                            _detail(lines, error))
            return _grid_copy(g, g.internalTable)


def open_source(source: SourceName = 0) -> Source:
    """A Source for camera `source` (an int) or a clip, pattern or URL."""
    return Source(source)


def open_host(width: int, height: int) -> HostCamera:
    """A HostCamera for frames of width x height passed in by the host."""
    return HostCamera(width, height)

