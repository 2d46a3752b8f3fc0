import ctypes
import os
import subprocess
import sysconfig

import numpy as np
import pytest

import vedrano
from vedrano import lowlevel

W, H, FRAMES = 96, 72, 12


@pytest.fixture(scope="module")
def sequence(tmp_path_factory):
    """A bright square crossing a dark picture, as binary PPM images."""
    d = tmp_path_factory.mktemp("seq")
    for i in range(FRAMES):
        img = np.full((H, W, 3), 25, np.uint8)
        img[20 + (i % 2) * 8 : 44 + (i % 2) * 8, 4 + 6 * i : 28 + 6 * i] = 220
        with open(d / f"f{i:03d}.ppm", "wb") as f:
            f.write(b"P6 %d %d 255\n" % (W, H) + img.tobytes())
    return str(d / "f%03d.ppm")


def c_tables(sequence, cols, rows, delta, threshold):
    out = subprocess.run(
        [os.environ["VEDRANO_PRINT_TABLES"], sequence, str(cols), str(rows), str(delta),
         str(threshold)],
        check=True, capture_output=True, text=True,
    ).stdout
    return [
        np.array(line.split()[1:], dtype=np.int32).reshape(rows, cols)
        for line in out.splitlines() if line.startswith("T ")
    ]


def test_tables_match_the_c_interface(sequence):
    expected = c_tables(sequence, 4, 3, 30, 0.1)
    assert len(expected) == FRAMES - 1
    got = []
    with vedrano.open(sequence) as cam:
        cam.set_grid(4, 3, delta=30, threshold=0.1)
        assert cam.grid == (4, 3) and cam.delta == 30
        assert cam.threshold == pytest.approx(0.1)
        while True:
            try:
                cells = cam.process()
            except vedrano.EndOfStream as e:
                assert e.result == -2 and e.message == "Errore nella cvQueryFrame"
                break
            assert cells.dtype == np.int32 and cells.shape == (3, 4)
            got.append(cells)
    assert len(got) == len(expected)
    for n, (a, b) in enumerate(zip(got, expected)):
        assert (a == b).all(), f"frame {n}"
    assert any((t == 1).any() for t in got)


def test_views_share_the_library_buffers(sequence):
    with vedrano.open(sequence) as cam:
        cam.set_grid(2, 2)
        ref, diff = cam.reference, cam.difference
        assert ref.shape == (H, W, 3) and diff.shape == (H, W, 3)
        record = lowlevel.lib.getBaseFrame().contents
        assert ref.strides == (record.bufWidth * 3, 3, 1)
        assert ref.ctypes.data == ctypes.addressof(record.buffer.contents)
        # A byte written through the C buffer shows in the view.
        row = record.bufWidth * 3
        record.buffer[5 * row + 7 * 3 + 1] = 123
        assert ref[5, 7, 1] == 123
        cam.process()
        cam.process()
        record = lowlevel.lib.getResult().contents
        # The difference view follows what process() writes.
        assert (diff == np.ctypeslib.as_array(record.buffer, (record.bufHeight, row))
                [:H, : W * 3].reshape(H, W, 3)).all()
        assert diff.any()


def test_low_level_reads_the_grabber_afresh(sequence):
    assert lowlevel.grabber() is None
    cam = vedrano.open(sequence)
    g = lowlevel.grabber()
    assert g is not None and g.grabPending == 1 and not g.internalTable
    lowlevel.lib.setGrid(0, -3, -5, -0.5)
    g = lowlevel.grabber()
    assert (g.gridCols, g.gridRows, g.delta, g.threshold) == (2, 2, 0, 0.0)
    assert lowlevel.lib.get2Fold(320) == 512
    cam.close()
    assert lowlevel.grabber() is None


def test_errors_raise(sequence, tmp_path):
    with pytest.raises(vedrano.Error) as e:
        vedrano.open(str(tmp_path / "missing.avi"))
    assert e.value.result == -1 and "cannot open" in e.value.message
    with vedrano.open(sequence) as cam:
        with pytest.raises(vedrano.Error) as e:
            cam.process()
        assert e.value.message == "internalTable non esistente!"
        with pytest.raises(vedrano.Error):
            cam.set_grid(2**31 - 1, 2**31 - 1)
        with pytest.raises(vedrano.Error):
            cam.grid
    # Closed: every use raises instead of reading freed memory.
    for use in (cam.process, cam.grab, lambda: cam.reference, lambda: cam.delta):
        with pytest.raises(vedrano.Error):
            use()


def test_a_second_open_closes_the_first(sequence):
    first = vedrano.open(sequence)
    second = vedrano.open(sequence)
    with pytest.raises(vedrano.Error):
        first.process()
    first.close()  # must not close the second
    second.set_grid(2, 2)
    second.process()
    second.close()


def test_version():
    assert vedrano.version() == "1.1.0"


def test_every_exported_function_has_its_types():
    listed = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "exported-symbols.txt")
    with open(listed) as f:
        names = {line.strip() for line in f} - {"VEDRANO_1.0", "VEDRANO_1.1", "myGrabber", ""}
    assert names == set(lowlevel._SIGNATURES)
    for name in names:
        fn = getattr(lowlevel.lib, name)
        assert fn.argtypes is not None, name


CLIP = "/usr/share/doc/opencv-doc/examples/data/vtest.avi"


def test_two_threads_processing_at_once_take_turns(sequence):
    if not os.path.exists(CLIP):
        pytest.skip(f"{CLIP} is missing")
    import threading

    counts, failures = [], []
    with vedrano.open(CLIP) as cam:
        cam.set_grid(8, 6)
        start = threading.Barrier(2)

        def work():
            start.wait()
            n = 0
            try:
                for _ in range(150):
                    cells = cam.process()
                    assert cells.shape == (6, 8) and set(np.unique(cells)) <= {-1, 1}
                    _ = cam.difference.sum()
                    n += 1
            except Exception as e:  # noqa: BLE001 - reported below
                failures.append(e)
            counts.append(n)

        threads = [threading.Thread(target=work) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert not failures, failures
    assert counts == [150, 150]


def test_views_stay_readable_after_close_and_are_released_after(sequence):
    cam = vedrano.open(sequence)
    cam.set_grid(2, 2)
    cam.process()
    cam.process()
    ref, diff = cam.reference, cam.difference
    part = ref[10:20, 5:9]  # a view of the view keeps it alive too
    before = (ref.copy(), diff.copy())
    record = lowlevel.lib.getBaseFrame()
    address = ctypes.addressof(record.contents)
    cam.close()
    with pytest.raises(vedrano.Error):
        cam.reference
    # The pixels are still the record's, untouched by the close.
    assert (ref == before[0]).all() and (diff == before[1]).all()
    assert (part == before[0][10:20, 5:9]).all()
    # Another camera does not reuse what the old views read.
    with vedrano.open(sequence) as other:
        other.set_grid(2, 2)
        other.process()
        assert (ref == before[0]).all()
    del ref, diff
    # `part` still holds the reference record: released only once it goes.
    assert (part == before[0][10:20, 5:9]).all()
    del part
    import gc

    gc.collect()
    again = ctypes.cast(address, ctypes.POINTER(lowlevel.ImageRecord))
    assert lowlevel.lib.deleteImmagine(again) == -1  # the binding released it


def test_views_of_a_camera_replaced_by_another_open_stay_readable(sequence):
    first = vedrano.open(sequence)
    ref = first.reference
    before = ref.copy()
    second = vedrano.open(sequence)
    assert (ref == before).all()
    with pytest.raises(vedrano.Error):
        first.difference
    second.close()
    first.close()
    assert (ref == before).all()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda cam: cam.set_grid(2**31, 2), ValueError),
        (lambda cam: cam.set_grid(2, -(2**31) - 1), ValueError),
        (lambda cam: cam.set_grid(4, 3, delta=2**64), ValueError),
        (lambda cam: cam.set_grid(4.5, 3), TypeError),
        (lambda cam: vedrano.open(2**32), ValueError),
    ],
)
def test_integers_beyond_int32_raise_instead_of_wrapping(sequence, call, error):
    with vedrano.open(sequence) as cam:
        cam.set_grid(4, 3)
        with pytest.raises(error):
            call(cam)
        # Nothing reached the library: the grid is as it was.
        assert cam.grid == (4, 3)
    with pytest.raises(ctypes.ArgumentError, match="does not fit a 32-bit"):
        lowlevel.lib.get2Fold(2**31)
    assert lowlevel.lib.get2Fold(2**30) == 2**30


def test_console_lines_go_to_the_logger_not_standard_output(sequence, caplog, capfd):
    import logging

    with caplog.at_level(logging.INFO, logger="vedrano"):
        with vedrano.open(sequence) as cam:
            with pytest.raises(vedrano.Error):
                cam.process()
    out, _ = capfd.readouterr()
    assert out == ""
    lines = [r.getMessage() for r in caplog.records if r.name == "vedrano"]
    assert lines[:2] == ["StartCapture", "cvCaptureFromCam"]
    assert "internalTable non esistente!" in lines and lines[-1] == "StopCapture"


def test_exceptions_speak_english_and_keep_the_library_line(sequence, tmp_path):
    missing = str(tmp_path / "missing.avi")
    with pytest.raises(vedrano.Error) as e:
        vedrano.open(missing)
    assert str(e.value).startswith(f"cannot open {missing!r}: ")
    assert e.value.reason != e.value.message  # the binding's words, then the library's
    assert f"(library: {e.value.message}) [result -1]" in str(e.value)
    with vedrano.open(sequence) as cam:
        with pytest.raises(vedrano.Error) as e:
            cam.process()
        assert e.value.reason == "no cell table: call set_grid first"
        assert "internalTable non esistente!" in str(e.value)
        cam.set_grid(2, 2)
        with pytest.raises(vedrano.EndOfStream) as e:
            while True:
                cam.process()
        assert e.value.reason == "the source gave no more frames"


PROBE = """
import socket, sys, threading, vedrano
s = socket.socket()
for n in range(150, 250):
    try:
        s.bind(("127.0.0.1", 6000 + n)); break
    except OSError:
        continue
s.listen(4)
accepted = []
threading.Thread(target=lambda: [accepted.append(s.accept()) for _ in range(4)],
                 daemon=True).start()
import os; os.environ["DISPLAY"] = f"127.0.0.1:{n}"
"""


def run_probe(sequence, body):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    code = PROBE.replace("import vedrano", "") + "import vedrano, time\n" + body
    return subprocess.run(
        ["/usr/bin/python3", "-c", code, sequence], env=env, capture_output=True, text=True,
        timeout=60,
    )


def test_open_asks_for_no_window_unless_preview_is_true(sequence):
    # A display that accepts and never answers: asking it anything would show
    # as a connection, and cost the probe's time limit.
    done = run_probe(sequence, """
with vedrano.open(sys.argv[1]) as cam:
    assert vedrano.lowlevel.lib.previewAvailable() == 0
time.sleep(0.2)
print("connections", len(accepted))
with vedrano.open(sys.argv[1], preview=True) as cam:
    assert vedrano.lowlevel.lib.previewAvailable() == 0  # silent: no display
time.sleep(0.2)
print("connections", len(accepted))
""")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:2] == ["connections 0", "connections 1"]


def test_the_library_is_found_in_the_build_trees_and_an_install_prefix(tmp_path):
    import shutil

    built = os.path.realpath(lowlevel.path)
    package = os.path.join(os.path.dirname(__file__), "..", "vedrano")
    multiarch = sysconfig.get_config_var("MULTIARCH")
    layouts = {
        "checkout": ("python/vedrano", "build-run/libvedrano.so"),
        "prefix": ("lib/python3/dist-packages/vedrano", "lib/libvedrano.so.1"),
        # Where python3-vedrano and libvedrano1 put them.
        "multiarch": ("lib/python3/dist-packages/vedrano", f"lib/{multiarch}/libvedrano.so.1"),
        # pip's: beside no library, so the system's search finds it.
        "venv": ("lib/python3.11/site-packages/vedrano", None),
    }
    env = {k: v for k, v in os.environ.items() if k != "VEDRANO_LIBRARY"}
    for name, (pkg, lib) in layouts.items():
        root = tmp_path / name
        shutil.copytree(package, root / pkg, ignore=shutil.ignore_patterns("__pycache__"))
        if name == "checkout":
            (root / "include").mkdir()
            (root / "include" / "vedrano.h").touch()
        env["PYTHONPATH"] = str((root / pkg).parent)
        env.pop("LD_LIBRARY_PATH", None)
        if lib is None:
            env["LD_LIBRARY_PATH"] = os.path.dirname(built)
            lib = "libvedrano.so.1"
        else:
            (root / lib).parent.mkdir(parents=True, exist_ok=True)
            os.symlink(built, root / lib)
            lib = str(root / lib)
        done = subprocess.run(
            ["/usr/bin/python3", "-c", "import vedrano; print(vedrano.lowlevel.path)"],
            env=env, capture_output=True, text=True, timeout=60, cwd=tmp_path,
        )
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == lib, name
