"""Ctrl-C reaches long native calls: the call raises KeyboardInterrupt soon
after the signal instead of running to the end, and leaves nothing behind."""
import os
import signal
import sys
import threading

import numpy as np
import pytest

import _vexil_core as vc

sys.path.insert(0, os.path.dirname(__file__))
from test_raster import decode, rect  # noqa: E402


def slow_export():
    # Thirty strokes of 100,000 random segments: many seconds of drawing on
    # any machine if nothing stopped it.
    s = vc.Scene(100, 100)
    pts = [tuple(q) for q in np.random.default_rng(7).random((100_000, 2)) * 100]
    for _ in range(30):
        s.add_path(pts, stroke_color=(0, 0, 0, 255), stroke_width=0.05)
    return s, lambda: s.to_png(dpi=500)


def send_soon(signum):
    """Sends `signum` to this process shortly after the call starts; the
    returned event tells whether it was sent."""
    sent = threading.Event()

    def fire():
        os.kill(os.getpid(), signum)
        sent.set()

    timer = threading.Timer(0.3, fire)
    timer.start()
    return timer, sent


CASES = {
    "to_png": slow_export,
    "gaussian_kde": lambda: (None, lambda: vc.gaussian_kde(
        np.random.default_rng(0).standard_normal(40_000).tolist(),
        np.linspace(-3, 3, 400_000).tolist(), 0.1)),
    "contourf_image": lambda: (None, lambda: vc.contourf_image(
        np.random.default_rng(0).random(64 * 64), 64, 64, [0.0, 0.5, 1.0], bytes(1024), 200)),
}


@pytest.mark.parametrize("name", list(CASES))
def test_long_calls_raise_keyboard_interrupt(name):
    scene, call = CASES[name]()
    timer, sent = send_soon(signal.SIGINT)
    try:
        with pytest.raises(KeyboardInterrupt):
            call()
    finally:
        timer.cancel()
    assert sent.is_set()
    if scene is not None:
        # The export released the scene and the thread's drawing state.
        scene.add_path(rect(0, 0, 10, 10), fill_color=(0, 0, 0, 255), close=True)
        s = vc.Scene(20, 20)
        s.add_path(rect(5, 5, 10, 10), fill_color=(0, 0, 0, 255), close=True)
        assert tuple(decode(s.to_png(dpi=72))[10, 10]) == (0, 0, 0, 255)


def test_an_exception_from_a_signal_handler_is_raised_as_it_is():
    class Stop(Exception):
        pass

    def handler(signum, frame):
        raise Stop

    old = signal.signal(signal.SIGUSR1, handler)
    scene, call = slow_export()
    timer, sent = send_soon(signal.SIGUSR1)
    try:
        with pytest.raises(Stop):
            call()
    finally:
        timer.cancel()
        signal.signal(signal.SIGUSR1, old)
    assert sent.is_set()
