"""The interpreter lock is released around every coding, and threads coding
at once (on separate objects, or taking turns on one) give the bytes of one
thread."""

import sys
import threading

import pytest

import kelm
from conftest import text


def held_during(call):
    """Whether the calling thread's lock stays held while call() codes in
    another thread. With a switch interval far longer than the test, this
    thread gets the lock back only when the other one gives it up: inside
    the call when the lock is released there, after it otherwise."""
    started = threading.Event()
    state = {"inside": False}

    def work():
        state["inside"] = True
        started.set()
        call()
        state["inside"] = False

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        worker = threading.Thread(target=work)
        worker.start()
        started.wait()
        seen_inside = state["inside"]
        worker.join()
    finally:
        sys.setswitchinterval(interval)
    return not seen_inside


DATA = text(1 << 20, seed=9)
PACKED = kelm.compress(DATA)


@pytest.mark.parametrize(
    "call",
    [
        lambda: kelm.compress(DATA),
        lambda: kelm.compress(DATA, format=kelm.FORMAT_RAW),
        lambda: kelm.decompress(PACKED),
        lambda: kelm.decompress(PACKED, format=kelm.FORMAT_RAW),
        lambda: kelm.KelmCompressor().compress(DATA),
        lambda: kelm.KelmDecompressor().decompress(PACKED),
    ],
    ids=["compress", "compress-raw", "decompress", "decompress-raw", "compressor", "decompressor"],
)
def test_the_lock_is_released_while_coding(call):
    assert not held_during(call)


def test_the_probe_sees_a_call_that_holds_the_lock():
    # A pure-Python loop of about the same length never gives the lock up.
    assert held_during(lambda: sum(i for i in range(3_000_000)))


def test_threads_at_once_give_the_bytes_of_one():
    inputs = [text(300_000, seed=s) for s in range(6)]
    expected = [kelm.compress(d) for d in inputs]
    results = [None] * len(inputs)
    errors = []

    def work(i):
        try:
            packed = kelm.compress(inputs[i])
            assert kelm.decompress(packed) == inputs[i]
            results[i] = packed
        except BaseException as error:  # reported by the main thread
            errors.append(error)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(inputs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert results == expected


def test_threads_sharing_one_compressor_take_turns():
    compressor = kelm.KelmCompressor()
    piece = text(20_000, seed=3)
    out = []
    lock = threading.Lock()

    def work():
        for _ in range(10):
            # The pieces are alike, so any order of calls gives one stream
            # of the same input; the object's lock keeps each call whole.
            data = compressor.compress(piece)
            with lock:
                out.append(data)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    with lock:
        packed = b"".join(out) + compressor.flush()
    assert kelm.decompress(packed) == piece * 40
