"""Repeated calls keep the process's memory flat: every run, block and
bytes object a call makes is freed, on success and on failure alike."""

import gc
import os
import sys

import pytest

import kelm
from conftest import text

DATA = text(200_000, seed=2)
PACKED = kelm.compress(DATA)
RAW = kelm.compress(DATA, format=kelm.FORMAT_RAW)


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def round_trip_every_way():
    assert kelm.decompress(kelm.compress(DATA)) == DATA
    assert kelm.decompress(RAW, format=kelm.FORMAT_RAW) == DATA
    compressor = kelm.KelmCompressor()
    compressor.compress(DATA[:100_000])
    compressor.compress(DATA[100_000:])
    compressor.flush()
    decompressor = kelm.KelmDecompressor()
    decompressor.decompress(PACKED, 50_000)
    del decompressor  # dropped with input pending and output waiting
    for damaged in (PACKED[:-1], PACKED[:-7] + b"\0" * 7, PACKED[:1000] + PACKED[-16:]):
        with pytest.raises(kelm.KelmError):
            kelm.decompress(damaged)
    with pytest.raises(kelm.KelmOutputLimitError):
        kelm.decompress(PACKED, max_length=1000)
    with pytest.raises(kelm.KelmDamagedError):
        decompressor = kelm.KelmDecompressor()
        decompressor.decompress(PACKED[:-1])
        decompressor.flush()


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
def test_repeated_calls_keep_memory_flat():
    for _ in range(5):
        round_trip_every_way()
    gc.collect()
    before = resident_bytes()
    for _ in range(20):
        round_trip_every_way()
    gc.collect()
    grown = resident_bytes() - before
    # One leaked run is about 10 MiB and one leaked output 200 KB: twenty
    # rounds of any leak pass this by far.
    assert grown < 8 << 20, f"resident memory grew by {grown} bytes"


def test_calls_keep_no_reference_to_their_arguments():
    data = bytes(DATA)
    start = sys.getrefcount(data)
    for _ in range(20):
        kelm.compress(data)
        kelm.KelmCompressor().compress(data)
        with pytest.raises(kelm.KelmDamagedError):
            kelm.decompress(data)
    assert sys.getrefcount(data) == start
