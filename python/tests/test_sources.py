import os

import cv2
import numpy as np
import pytest

import vedrano

W, H, FRAMES = 64, 48, 8


def frame(i):
    """A bright block moving over a dark picture, in BGR."""
    img = np.full((H, W, 3), (30, 40, 50), np.uint8)
    img[8:40, 4 + 6 * i : 20 + 6 * i] = (200, 210, 220)
    return img


@pytest.fixture()
def sequence(tmp_path):
    for i in range(FRAMES):
        assert cv2.imwrite(str(tmp_path / f"f{i:02d}.png"), frame(i))
    return str(tmp_path / "f%02d.png")


def test_a_source_reads_frames_into_numpy(sequence):
    with vedrano.open_source(sequence) as src:
        assert (src.width, src.height, src.frame_count, src.live) == (W, H, FRAMES, False)
        for i in range(FRAMES):
            img, seconds, position = src.read()
            assert position == i and seconds == pytest.approx(i / 25)
            assert np.array_equal(img, frame(i))
        with pytest.raises(vedrano.EndOfStream):
            src.read()
        src.rewind()
        # Into rows of a larger array, at half the size: converted, and the
        # pixels around it untouched.
        canvas = np.zeros((40, 80, 3), np.uint8)
        out = canvas[5 : 5 + H // 2, 10 : 10 + W // 2]
        _, _, position = src.read(out)
        assert position == 0
        expected = cv2.resize(frame(0), (W // 2, H // 2), interpolation=cv2.INTER_AREA)
        assert np.array_equal(out, expected)
        out[...] = 0
        assert not canvas.any()
    with pytest.raises(vedrano.Error, match="closed"):
        src.read()


def test_refusals_raise_with_the_reason(tmp_path):
    with pytest.raises(vedrano.Error, match="no such file"):
        vedrano.Source(str(tmp_path / "missing.avi"))
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    with pytest.raises(vedrano.Error, match="FIFO"):
        vedrano.Source(str(fifo))
    with pytest.raises(vedrano.Error, match="empty"):
        (tmp_path / "empty.avi").write_bytes(b"")
        vedrano.Source(str(tmp_path / "empty.avi"))


def test_host_frames_give_the_tables_of_process(sequence):
    with vedrano.open(sequence) as cam:
        cam.set_grid(4, 3, delta=30, threshold=0.1)
        expected = [cam.process() for _ in range(FRAMES - 1)]
    with vedrano.open_host(W, H) as host:
        host.set_grid(4, 3, delta=30, threshold=0.1)
        got = [host.process_frame(frame(i)) for i in range(1, FRAMES)]
        assert np.array_equal(host.reference, frame(1))
        with pytest.raises(vedrano.EndOfStream):
            host.process()
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        assert np.array_equal(g, e)
    assert any((t == 1).any() for t in got)


def test_process_frame_checks_its_array():
    with vedrano.open_host(W, H) as host:
        host.set_grid(2, 2)
        with pytest.raises(ValueError):
            host.process_frame(np.zeros((H, W, 3), np.float32))
        with pytest.raises(ValueError):
            host.process_frame(np.zeros((H, W), np.uint8))
        # A view with columns reversed is copied, not refused.
        cells = host.process_frame(frame(0)[:, ::-1])
        assert cells.shape == (2, 2)
    with pytest.raises(vedrano.Error, match="closed"):
        host.process_frame(frame(0))
