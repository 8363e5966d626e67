"""The push objects: pieces of every size give the one-shot bytes, the
decompressor never gives more than max_length a call, and the end, the
errors and the attributes behave as the standard library's decompressors'."""

import random

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import kelm
from conftest import text

FORMATS = [kelm.FORMAT_KLM, kelm.FORMAT_RAW]


def pieces(data, sizes):
    """data cut into pieces of the sizes in turn (0 included: an empty piece)."""
    if not any(sizes):
        sizes = sizes + [1]
    out, pos, i = [], 0, 0
    while pos < len(data):
        size = sizes[i % len(sizes)]
        out.append(data[pos:pos + size])
        pos += size
        i += 1
    return out


def compress_in_pieces(data, sizes, form=kelm.FORMAT_KLM):
    compressor = kelm.KelmCompressor(format=form)
    return b"".join(compressor.compress(p) for p in pieces(data, sizes)) + compressor.flush()


def decompress_in_pieces(packed, sizes, max_length=-1, form=kelm.FORMAT_KLM):
    decompressor = kelm.KelmDecompressor(format=form)
    out = []
    for piece in pieces(packed, sizes):
        out.append(decompressor.decompress(piece, max_length))
        while not decompressor.needs_input:
            out.append(decompressor.decompress(b"", max_length))
    while not decompressor.eof:
        out.append(decompressor.flush(max_length))
    if max_length >= 0:
        assert max(map(len, out), default=0) <= max_length
    assert decompressor.unused_data == b""
    return b"".join(out)


@pytest.mark.parametrize("form", FORMATS, ids=["klm", "raw"])
@pytest.mark.parametrize("sizes", [[1], [7, 0, 300], [4096], [65536, 1], [10**9]], ids=str)
def test_pieces_give_the_one_shot_bytes(alice, form, sizes):
    data = alice[:60_000]
    packed = kelm.compress(data, format=form)
    assert compress_in_pieces(data, sizes, form) == packed
    for max_length in (-1, 1, 999, 1 << 20):
        assert decompress_in_pieces(packed, sizes, max_length, form) == data


@settings(max_examples=40, deadline=None, database=None)
@given(data=st.binary(max_size=3000) | st.builds(text, st.integers(0, 20_000), st.integers(0, 5)),
       sizes=st.lists(st.integers(0, 5000), min_size=1, max_size=5),
       max_length=st.sampled_from([-1, 1, 17, 4096]),
       form=st.sampled_from(FORMATS))
def test_generated_round_trips_through_every_api(data, sizes, max_length, form):
    packed = kelm.compress(data, format=form)
    assert kelm.decompress(packed, format=form) == data
    assert compress_in_pieces(data, sizes, form) == packed
    assert decompress_in_pieces(packed, sizes, max_length, form) == data


def test_the_output_of_a_bomb_comes_max_length_at_a_time():
    bomb = kelm.compress(bytes(4 << 20))
    decompressor = kelm.KelmDecompressor()
    first = decompressor.decompress(bomb, 1000)
    assert first == bytes(1000)
    assert not decompressor.needs_input
    total = len(first)
    calls = 1
    while not decompressor.eof:
        piece = decompressor.flush(1 << 16)
        assert len(piece) <= 1 << 16
        total += len(piece)
        calls += 1
    assert total == 4 << 20
    assert calls > (4 << 20) >> 16


def test_max_output_limits_the_whole_output():
    bomb = kelm.compress(bytes(1 << 20))
    decompressor = kelm.KelmDecompressor(max_output=5000)
    with pytest.raises(kelm.KelmOutputLimitError):
        decompressor.decompress(bomb)
        decompressor.flush()
    # The failure stays: every later call raises it again.
    with pytest.raises(kelm.KelmOutputLimitError):
        decompressor.flush()


@pytest.mark.parametrize(
    "packed, error",
    [
        (lambda p: p[:-3], kelm.KelmDamagedError),
        (lambda p: p[:-16], kelm.KelmDamagedError),
        (lambda p: p[:-7] + bytes([p[-7] ^ 1]) + p[-6:], kelm.KelmCheckError),
        (lambda p: random.Random(5).randbytes(len(p)), kelm.KelmDamagedError),
    ],
    ids=["cut", "no-trailer", "checksum", "random"],
)
def test_damage_raises_by_the_end_at_the_latest(alice, packed, error):
    damaged = packed(kelm.compress(alice[:30_000]))
    decompressor = kelm.KelmDecompressor(max_output=1 << 20)
    with pytest.raises(error):
        for piece in pieces(damaged, [1000]):
            decompressor.decompress(piece)
        while not decompressor.eof:
            decompressor.flush()
    assert not decompressor.eof


def test_end_of_stream_rules():
    packed = kelm.compress(b"hello world")
    decompressor = kelm.KelmDecompressor()
    assert decompressor.needs_input and not decompressor.eof
    assert decompressor.decompress(packed) + decompressor.flush() == b"hello world"
    assert decompressor.eof and not decompressor.needs_input
    assert decompressor.flush() == b""
    with pytest.raises(EOFError):
        decompressor.decompress(b"more")
    # Input after the end was announced is refused.
    late = kelm.KelmDecompressor()
    late.decompress(packed)
    late.flush(0)
    with pytest.raises(ValueError):
        late.decompress(b"x")
    compressor = kelm.KelmCompressor()
    compressor.flush()
    with pytest.raises(ValueError):
        compressor.compress(b"x")
    with pytest.raises(ValueError):
        compressor.flush()


def test_a_plain_stream_restores_with_what_follows_it_ignored():
    raw = kelm.compress(text(5000), format=kelm.FORMAT_RAW)
    decompressor = kelm.KelmDecompressor(format=kelm.FORMAT_RAW)
    out = decompressor.decompress(raw + b"after the stream" * 1000) + decompressor.flush()
    assert out == text(5000)
    assert decompressor.eof


def test_constructor_arguments():
    for call in (lambda: kelm.KelmCompressor(format=3), lambda: kelm.KelmDecompressor(format=-1),
                 lambda: kelm.KelmDecompressor(max_output=-5)):
        with pytest.raises(ValueError):
            call()
    with pytest.raises(TypeError):
        kelm.KelmCompressor().compress("text")
