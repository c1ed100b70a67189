"""The Python module weave against the programs: shapes and dtypes, the
same bytes as sheetweave and solidweave, refusals, the progress callable,
stopping (an exception, Ctrl-C), strided and float inputs, the GIL.

Run by CTest (tests/library/CMakeLists.txt) with the module on PYTHONPATH
and WEAVE_SHEETWEAVE, WEAVE_SOLIDWEAVE, WEAVE_EXAMPLES set."""
import os
import signal
import subprocess
import threading
import time

import numpy as np
import pytest
from PIL import Image

import weave

EXAMPLES = os.environ["WEAVE_EXAMPLES"]
SHEETWEAVE = os.environ["WEAVE_SHEETWEAVE"]
SOLIDWEAVE = os.environ["WEAVE_SOLIDWEAVE"]


def exemplar(name):
    return np.asarray(Image.open(os.path.join(EXAMPLES, name)).convert("RGB"))


def run(program, *args, cwd):
    subprocess.run([program, *map(str, args)], cwd=cwd, check=True, stdout=subprocess.DEVNULL)


@pytest.mark.parametrize("sharp", [False, True])
def test_plane_equals_sheetweave_for_the_same_seed(tmp_path, sharp):
    texture = weave.plane(exemplar("brick_64.png"), 96, 64, iterations=(2, 1, 2), seed=11, sharp=sharp)
    assert texture.shape == (64, 96, 3)
    assert texture.dtype == np.uint8
    assert texture.flags.c_contiguous
    options = ["--sharp"] if sharp else []
    run(SHEETWEAVE, *options, "--seed", 11, os.path.join(EXAMPLES, "brick_64.png"), 96, 64, "out.png", 2, 1, 2,
        cwd=tmp_path)
    np.testing.assert_array_equal(texture, np.asarray(Image.open(tmp_path / "out.png")))


def test_solid_and_its_file_equal_solidweave_for_the_same_seed(tmp_path, monkeypatch):
    axes = [exemplar(n) for n in ("rockmoss_64.png", "stone_64.png", "brick_64.png")]
    solid = weave.solid(axes, 24, iterations=(1, 1, 1), seed=4)
    assert solid.shape == (24, 24, 24, 3)
    assert solid.dtype == np.uint8
    run(SOLIDWEAVE, "--seed", 4, *(os.path.join(EXAMPLES, n) for n in ("rockmoss_64.png", "stone_64.png",
                                                                      "brick_64.png")),
        24, "out.vol", 1, 1, 1, cwd=tmp_path)
    written = (tmp_path / "out.vol").read_bytes()
    np.testing.assert_array_equal(weave.load_volume(str(tmp_path / "out.vol")), solid)
    # [z, y, x]: the payload's order, x fastest.
    assert bytes(solid[2, 1, 0]) == written[4096 + 3 * (0 + 24 * (1 + 24 * 2)):][:3]
    os.remove(tmp_path / "out.vol")
    monkeypatch.chdir(tmp_path)  # the name field holds the path as given
    weave.save_volume("out.vol", solid)
    assert (tmp_path / "out.vol").read_bytes() == written


def test_one_exemplar_serves_all_three_axes():
    brick = exemplar("brick_64.png")
    np.testing.assert_array_equal(weave.solid(brick, 8, iterations=(1, 0, 0), seed=2),
                                  weave.solid((brick, brick, brick), 8, iterations=(1, 0, 0), seed=2))


def test_strided_rgba_and_float_inputs_give_the_texture_of_their_pixels():
    big = exemplar("brick_128.png")
    strided = big[::2, 1::2]  # a view: neither C- nor F-contiguous
    assert not strided.flags.c_contiguous
    plain = weave.plane(np.ascontiguousarray(strided), 40, 32, iterations=(1, 1, 1), seed=3)
    rgba = np.concatenate([strided, np.arange(64 * 64, dtype=np.uint8).reshape(64, 64, 1)], axis=2)
    flipped = np.ascontiguousarray(strided[::-1, ::-1])[::-1, ::-1]  # negative strides
    for same in (strided, np.asfortranarray(strided), rgba, flipped, strided / 255.0,
                 (strided / 255.0).astype(np.float32)):
        np.testing.assert_array_equal(weave.plane(same, 40, 32, iterations=(1, 1, 1), seed=3), plain)


@pytest.mark.parametrize("bad, error, words", [
    ([[[0, 0, 0]] * 32] * 32, TypeError, "numpy array"),
    ("brick.png", TypeError, "numpy array"),
    (np.zeros((32, 32, 3), dtype=np.int64), TypeError, "int64"),
    (np.zeros((32, 32, 3), dtype=bool), TypeError, "bool"),
    (np.zeros((32, 32), dtype=np.uint8), ValueError, "(32, 32)"),
    (np.zeros((32, 32, 2), dtype=np.uint8), ValueError, "(32, 32, 2)"),
    (np.full((32, 32, 3), 1.5), ValueError, "[0, 1]"),
    (np.full((32, 32, 3), np.nan), ValueError, "[0, 1]"),
    (np.zeros((24, 24, 3), dtype=np.uint8), ValueError, "smallest usable size is 25x25"),
])
def test_refused_exemplars_name_the_problem(bad, error, words):
    with pytest.raises(error, match=None) as raised:
        weave.plane(bad, 32, 32, iterations=(1, 1, 1), seed=1)
    assert words in str(raised.value)


@pytest.mark.parametrize("call, error, words", [
    (lambda a: weave.plane(a, 0, 32), ValueError, "width and height"),
    (lambda a: weave.plane(a, 32, 32, iterations=(1, 1)), ValueError, "three counts"),
    (lambda a: weave.plane(a, 32, 32, iterations=(1, -1, 1)), ValueError, "iterations[1]"),
    (lambda a: weave.plane(a, 32, 32, iterations=5), TypeError, "sequence"),
    (lambda a: weave.plane(a, 32, 32, seed=2 ** 32), ValueError, "seed"),
    (lambda a: weave.plane(a, 32, 32, threads=0), ValueError, "threads"),
    (lambda a: weave.plane(a, 32, 32, progress=3), TypeError, "callable"),
    (lambda a: weave.solid([a, a], 16), ValueError, "three"),
    (lambda a: weave.solid(a, 0), ValueError, "side"),
    (lambda a: weave.solid(a, 1291), ValueError, "side must be from 1 to 1290"),
    (lambda a: weave.load_volume("/nonexistent/a.vol"), OSError, "/nonexistent/a.vol"),
    (lambda a: weave.save_volume("/nonexistent/a.vol", np.zeros((2, 2, 2, 3), np.uint8)), OSError, "could not write"),
    (lambda a: weave.save_volume("a.vol", np.zeros((2, 2, 3, 3), np.uint8)), ValueError, "(side, side, side, 3)"),
])
def test_refused_arguments_name_the_problem(call, error, words):
    with pytest.raises(error) as raised:
        call(exemplar("brick_64.png"))
    assert words in str(raised.value)


def test_progress_sees_every_level_and_iteration_with_intermediate_images():
    events = []
    result = weave.plane(exemplar("brick_64.png"), 64, 64, iterations=(2, 1, 1), seed=8, intermediate=True,
                         progress=events.append)
    assert {e.stage for e in events} == {"level", "search", "optimize", "iteration"}
    passes = [(e.level, e.iteration, e.image.shape) for e in events if e.stage in ("level", "iteration")]
    assert passes == [(0, 0, (16, 16, 3)), (0, 1, (16, 16, 3)), (0, 2, (16, 16, 3)), (1, 0, (32, 32, 3)),
                      (1, 1, (32, 32, 3)), (2, 0, (64, 64, 3)), (2, 1, (64, 64, 3))]
    assert all(e.image is None for e in events if e.stage in ("search", "optimize"))
    assert all(0.0 <= e.fraction <= 1.0 for e in events)
    np.testing.assert_array_equal(events[-1].image, result)
    assert "weave.Progress(level=2, iteration=1, stage='iteration'" in repr(events[-1])


class Enough(Exception):
    pass


@pytest.mark.parametrize("stop_at", ["level", "search", "optimize"])
def test_an_exception_in_progress_stops_the_run_and_is_raised_again(stop_at):
    calls = []

    def progress(event):
        calls.append(event)
        if event.level == 1 and event.stage == stop_at:
            raise Enough(stop_at)

    with pytest.raises(Enough, match=stop_at):
        weave.solid(exemplar("brick_64.png"), 16, iterations=(1, 1, 1), seed=1, progress=progress)
    assert calls[-1].level == 1 and calls[-1].stage == stop_at  # nothing was called after it
    # The next run is whole.
    assert weave.solid(exemplar("brick_64.png"), 8, iterations=(1, 0, 0), seed=1).shape == (8, 8, 8, 3)


def test_ctrl_c_stops_a_run_with_or_without_a_callable():
    brick = exemplar("brick_64.png")
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    # A run of many seconds; SIGINT comes once it is in its finest level's
    # iterations (started from the callable, which then stays quiet).
    def progress(event):
        if event.level == 2 and event.stage == "iteration" and not sent:
            threading.Timer(0.05, interrupt).start()

    with pytest.raises(KeyboardInterrupt):
        weave.solid(brick, 48, iterations=(1, 1, 400), seed=1, progress=progress)
    stopped = time.monotonic()
    print(f"solid with a callable: stopped {stopped - sent[0]:.3f} s after SIGINT")
    with pytest.raises(KeyboardInterrupt):
        start = time.monotonic()
        threading.Timer(0.3, interrupt).start()
        weave.plane(brick, 512, 512, iterations=(1, 1, 400), seed=1)
    print(f"plane without a callable: stopped {time.monotonic() - sent[1]:.3f} s after SIGINT, "
          f"{time.monotonic() - start:.3f} s into the run")


def test_the_gil_is_released_while_a_run_works():
    counter = [0]
    seen = []
    running = threading.Event()

    def progress(event):
        seen.append(counter[0])

    def work():
        running.set()
        weave.plane(exemplar("brick_64.png"), 64, 64, iterations=(1, 1, 1), seed=1, progress=progress)

    worker = threading.Thread(target=work)
    worker.start()
    running.wait()
    while worker.is_alive():
        counter[0] += 1
    worker.join()
    assert seen[-1] > seen[0], "the calling thread's Python went on while the run worked"
