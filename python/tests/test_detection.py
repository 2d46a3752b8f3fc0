"""The detection extensions through the binding, on host-supplied frames."""

import numpy as np
import pytest

import vedrano

W, H = 80, 60


def scene():
    rng = np.random.default_rng(4)
    return rng.integers(40, 200, size=(H, W, 3), dtype=np.uint8)


def test_levels_are_the_share_of_changed_pixels_per_cell():
    with vedrano.open_host(W, H) as cam:
        cam.set_grid(4, 3, delta=30, threshold=0.5)
        cam.set_levels()
        base = scene()
        cam.process_frame(base)
        frame = base.copy()
        frame[0:20, 0:20, 0] = 255 - frame[0:20, 0:20, 0] // 4  # cell (0, 0), whole
        frame[20:30, 20:40, 0] = 0                              # half of cell (1, 1)
        cells = cam.process_frame(frame)
        diff = np.abs(frame.astype(int) - base.astype(int))[:, :, 0] >= 30
        want = diff.reshape(3, 20, 4, 20).sum(axis=(1, 3))
        assert np.array_equal(cam.counts, want)
        assert np.allclose(cam.levels, want / 400.0)
        assert cam.change == pytest.approx(want.sum() / (W * H))
        assert np.array_equal(cells, np.where(want >= 200, 1, -1))


def test_green_alone_needs_the_any_or_luma_rule():
    with vedrano.open_host(W, H) as cam:
        cam.set_grid(1, 1, delta=40, threshold=0.5)
        base = np.full((H, W, 3), 100, np.uint8)
        cam.process_frame(base)
        green = base.copy()
        green[:, :, 1] = 180
        assert cam.process_frame(green)[0, 0] == -1
        cam.set_channel("any")
        assert cam.process_frame(green)[0, 0] == 1
        cam.set_channel("luma")  # 80 * 19235 / 32768 is 47
        assert cam.process_frame(green)[0, 0] == 1
        with pytest.raises(ValueError):
            cam.set_channel("blue")


def _ghost_left(cam, bands, evaluations):
    """Whether cell (0, 0) is active on each frame after a person in the
    reference leaves, learning at 0.05 with 6 accept frames."""
    cam.set_grid(2, 2, delta=30, threshold=0.1)
    background = scene()
    person = background.copy()
    person[5:25, 5:35] = (250, 10, 250)
    cam.process_frame(person)
    cam.set_learning(0.05, 6)
    cam.set_learning_bands(bands)
    active = [cam.process_frame(background)[0, 0] == 1 for _ in range(evaluations)]
    assert np.array_equal(cam.reference, background)
    return active


def test_a_ghost_clears_after_accept_frames():
    with vedrano.open_host(W, H) as cam:
        assert _ghost_left(cam, 1, 12) == [True] * 6 + [False] * 6


def test_learning_bands_take_the_ghost_no_sooner():
    with vedrano.open_host(W, H) as cam:
        active = _ghost_left(cam, 4, 16)
        # Taken in after 6 to 6 + 2 * 4 - 2 evaluations, band by band.
        assert active[:6] == [True] * 6 and active[12:] == [False] * 4
        with pytest.raises(vedrano.Error):
            cam.set_learning_bands(0)


def test_mask_and_coverage():
    with vedrano.open_host(W, H) as cam:
        cam.set_grid(7, 7, delta=0, threshold=0.5)  # delta 0: every cell active
        assert cam.coverage == (W - 7 * (W // 7), H - 7 * (H // 7))
        mask = np.zeros((7, 7), bool)
        mask[3, 4] = True
        cam.set_mask(mask)
        cells = cam.process_frame(scene())
        assert cells[3, 4] == -1 and (cells == 1).sum() == 48
        with pytest.raises(ValueError):
            cam.set_mask(np.zeros((6, 7)))
        cam.set_mask(None)
        assert (cam.process_frame(scene()) == 1).all()


def test_refused_values_raise_before_or_in_the_library():
    with vedrano.open_host(W, H) as cam:
        cam.set_grid(2, 2)
        with pytest.raises(ValueError):
            cam.set_learning(1.5)
        with pytest.raises(ValueError):
            cam.set_shake(2**40)
        with pytest.raises(vedrano.Error) as refused:
            cam.set_shake(3)
        assert refused.value.result == -1
        with pytest.raises(vedrano.Error):
            cam.counts  # levels are off
        assert cam.change is None
    with pytest.raises(vedrano.Error):
        cam.set_levels()


def test_gain_compensation_and_renewed_cells():
    with vedrano.open_host(W, H) as cam:
        cam.set_grid(4, 3, delta=20, threshold=0.1)
        base = scene()
        cam.process_frame(base)
        darker = (base * 0.8).astype(np.uint8)
        assert (cam.process_frame(darker) == 1).sum() > 6  # the plain rule sees it
        assert cam.gain == (1.0, 1.0, 1.0)
        cam.set_gain_compensation(True)
        assert (cam.process_frame(darker) == -1).all()
        assert cam.gain == pytest.approx((0.8, 0.8, 0.8), abs=0.01)
        cam.set_gain_compensation(False)
        moved = base.copy()
        moved[0:20, 0:20] = 255 - moved[0:20, 0:20]  # cell (0, 0)
        assert cam.process_frame(moved)[0, 0] == 1
        renew = np.zeros((3, 4), bool)
        renew[0, 0] = True
        cam.renew_cells(renew)
        cam.process_frame(moved)  # taken into the reference here
        assert cam.process_frame(moved)[0, 0] == -1
        with pytest.raises(ValueError):
            cam.renew_cells(np.zeros((4, 3)))


def test_adaptive_delta_rises_with_noise():
    rng = np.random.default_rng(7)
    with vedrano.open_host(W, H) as cam:
        cam.set_grid(4, 3, delta=10, threshold=0.1)
        base = scene()
        cam.process_frame(base)
        noisy = np.clip(base + rng.normal(0, 8, base.shape), 0, 255).astype(np.uint8)
        assert (cam.process_frame(noisy) == 1).sum() > 6  # noise of 8 against a delta of 10
        assert cam.step_delta == (10, -1.0)
        with pytest.raises(vedrano.Error):
            cam.set_adaptive_delta(0, 100)  # the dark level needs the noise
        cam.set_adaptive_delta(3)
        for _ in range(20):
            noisy = np.clip(base + rng.normal(0, 8, base.shape), 0, 255).astype(np.uint8)
            cells = cam.process_frame(noisy)
        delta, noise = cam.step_delta
        assert noise > 8 and delta > 30
        assert (cells == -1).all()
