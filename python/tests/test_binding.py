import ctypes
import os
import subprocess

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
