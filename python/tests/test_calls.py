"""The one-shot calls: the programs' bytes, the round trip, the refusals of
damaged and truncated input, the output limit and the arguments."""

import os
import random
import struct
import subprocess

import pytest

import kelm
from conftest import CANTERBURY, golden_digests, program, sha256, text

MAGIC = b"\xb1KLM"


def trailer(data):
    return struct.pack("<QI", len(data), kelm.checksum(data)) + MAGIC


@pytest.mark.parametrize("name", sorted(golden_digests()) or ["(no shared corpus)"])
def test_corpus_bytes_are_the_programs(name):
    digests = golden_digests()
    if name not in digests:
        pytest.skip("the shared corpus and golden digests are absent")
    with open(os.path.join(CANTERBURY, name), "rb") as f:
        data = f.read()
    digest, size = digests[name]
    raw = kelm.compress(data, format=kelm.FORMAT_RAW)
    assert (sha256(raw), len(raw)) == (digest, size)
    member = kelm.compress(data)
    assert member == raw + trailer(data)
    assert kelm.decompress(member) == data
    assert kelm.decompress(raw, format=kelm.FORMAT_RAW) == data


def test_member_is_klm_output_and_both_programs_read_it(tmp_path, alice):
    klm = program("klm")
    source = tmp_path / "alice.txt"
    source.write_bytes(alice)
    written = subprocess.run([klm, "-c", str(source)], check=True, capture_output=True).stdout
    assert kelm.compress(alice) == written
    packed = tmp_path / "alice.txt.klm"
    packed.write_bytes(kelm.compress(alice))
    restored = subprocess.run([klm, "-dc", str(packed)], check=True, capture_output=True).stdout
    assert restored == alice
    raw = tmp_path / "alice.k"
    raw.write_bytes(kelm.compress(alice, format=kelm.FORMAT_RAW))
    subprocess.run([program("UnKelm"), str(raw), str(tmp_path / "back")], check=True, capture_output=True)
    assert (tmp_path / "back").read_bytes() == alice


def test_blocks_bytes_do_not_depend_on_threads_and_are_klm_output(tmp_path):
    data = text(300_000, seed=7)
    block = 64 * 1024
    one = kelm.compress(data, threads=1, block_size=block)
    assert one != kelm.compress(data)  # cut into announced members
    for threads in (2, 4, 0):
        assert kelm.compress(data, threads=threads, block_size=block) == one
        assert kelm.decompress(one, threads=threads) == data
    assert kelm.decompress(one) == data
    # No larger than one block: one member, whatever the threads.
    assert kelm.compress(data, threads=4) == kelm.compress(data)
    source = tmp_path / "data"
    source.write_bytes(data)
    written = subprocess.run([program("klm"), "-c", "--block-size=64K", "-T", "3", str(source)], check=True,
                             capture_output=True).stdout
    assert written == one


@pytest.mark.parametrize("data", [b"", b"a", b"hello", bytes(10_000), random.Random(3).randbytes(5000)],
                         ids=["empty", "one", "hello", "zeros", "random"])
@pytest.mark.parametrize("form", [kelm.FORMAT_KLM, kelm.FORMAT_RAW], ids=["klm", "raw"])
def test_round_trip_of_small_and_odd_inputs(data, form):
    packed = kelm.compress(data, format=form)
    assert len(packed) <= kelm.compress_bound(len(data), format=form)
    assert kelm.decompress(packed, format=form) == data
    assert kelm.decompress(bytearray(packed), format=form) == data
    assert kelm.decompress(memoryview(packed), format=form) == data


def flip(data, index):
    damaged = bytearray(data)
    damaged[index] ^= 0x10
    return bytes(damaged)


@pytest.mark.parametrize(
    "damage, error, status",
    [
        (lambda p: p[:-1], kelm.KelmDamagedError, kelm.Status.DAMAGED_INPUT),            # cut trailer
        (lambda p: p[: len(p) // 2], kelm.KelmDamagedError, kelm.Status.DAMAGED_INPUT),  # cut stream
        (lambda p: b"", kelm.KelmDamagedError, kelm.Status.DAMAGED_INPUT),
        (lambda p: p[:-16], kelm.KelmDamagedError, kelm.Status.DAMAGED_INPUT),           # the plain stream
        (lambda p: flip(p, len(p) - 7), kelm.KelmCheckError, kelm.Status.CHECKSUM_MISMATCH),
        (lambda p: flip(p, len(p) - 16), kelm.KelmCheckError, kelm.Status.LENGTH_MISMATCH),
        (lambda p: p[:-16] + b"junk" * 3 + p[-16:], kelm.KelmDamagedError, kelm.Status.DAMAGED_INPUT),
        (lambda p: p + p[:20], kelm.KelmDamagedError, kelm.Status.DAMAGED_INPUT),       # a cut second member
    ],
    ids=["cut-trailer", "cut-stream", "empty", "no-trailer", "checksum", "length", "data-before-trailer",
         "cut-member"],
)
def test_damaged_klm_data_raises(alice, damage, error, status):
    packed = kelm.compress(alice[:20_000])
    with pytest.raises(error) as caught:
        kelm.decompress(damage(packed))
    assert caught.value.status == status
    assert isinstance(caught.value, kelm.KelmError)
    assert caught.value.message


def test_every_flipped_byte_of_a_member_fails_or_restores_exactly(alice):
    data = alice[:3000]
    packed = kelm.compress(data)
    for index in range(len(packed)):
        try:
            assert kelm.decompress(flip(packed, index)) == data
        except kelm.KelmDamagedError:
            pass


def test_random_bytes_never_crash():
    rng = random.Random(11)
    for size in (1, 2, 7, 100, 4096):
        junk = rng.randbytes(size)
        for form in (kelm.FORMAT_KLM, kelm.FORMAT_RAW):
            try:
                kelm.decompress(junk, max_length=1 << 20, format=form)
            except (kelm.KelmDamagedError, kelm.KelmOutputLimitError):
                pass


def test_joined_members_restore_one_after_the_other():
    a, b = text(5000, 1), text(7000, 2)
    assert kelm.decompress(kelm.compress(a) + kelm.compress(b)) == a + b


@pytest.mark.parametrize("form", [kelm.FORMAT_KLM, kelm.FORMAT_RAW], ids=["klm", "raw"])
def test_max_length_bounds_a_bomb(form):
    bomb = kelm.compress(bytes(4 << 20), format=form)
    assert len(bomb) < 10_000
    with pytest.raises(kelm.KelmOutputLimitError) as caught:
        kelm.decompress(bomb, max_length=100_000, format=form)
    assert caught.value.status == kelm.Status.OUTPUT_LIMIT
    assert kelm.decompress(bomb, max_length=4 << 20, format=form) == bytes(4 << 20)
    with pytest.raises(kelm.KelmOutputLimitError):
        kelm.decompress(bomb, max_length=(4 << 20) - 1, format=form)


def test_a_trailer_claiming_a_huge_length_allocates_nothing_for_it():
    packed = kelm.compress(b"small")
    liar = packed[:-16] + struct.pack("<QI", 1 << 60, kelm.checksum(b"small")) + MAGIC
    with pytest.raises(kelm.KelmCheckError):
        kelm.decompress(liar)


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda: kelm.compress("text"), TypeError),
        (lambda: kelm.compress(b"x", format=7), ValueError),
        (lambda: kelm.compress(b"x", threads=-1), ValueError),
        (lambda: kelm.compress(b"x", threads=257), ValueError),
        (lambda: kelm.compress(b"x", block_size=0), ValueError),
        (lambda: kelm.compress(b"x", block_size=kelm.BLOCK_SIZE_MAX + 1), ValueError),
        (lambda: kelm.compress(b"x", format=kelm.FORMAT_RAW, threads=2), ValueError),
        (lambda: kelm.decompress(kelm.compress(b"x"), max_length=-1), ValueError),
        (lambda: kelm.decompress(kelm.compress(b"x"), max_length="9"), TypeError),
        (lambda: kelm.compress_bound(-1), ValueError),
        (lambda: kelm.compress_bound(1 << 62), OverflowError),
    ],
)
def test_wrong_arguments_raise(call, error):
    with pytest.raises(error):
        call()


def test_versions_and_checksum():
    assert kelm.__version__ == "{}.{}.{}".format(
        kelm.LIBRARY_VERSION_NUMBER // 10000, kelm.LIBRARY_VERSION_NUMBER // 100 % 100,
        kelm.LIBRARY_VERSION_NUMBER % 100)
    assert kelm.LIBRARY_VERSION.startswith(kelm.__version__)
    # The CRC-32C check value, and the split sum.
    assert kelm.checksum(b"123456789") == 0xE3069283
    assert kelm.checksum(b"6789", kelm.checksum(b"12345")) == 0xE3069283
    assert kelm.compress_bound(0, format=kelm.FORMAT_RAW) == 3
    assert kelm.compress_bound(1000) == kelm.compress_bound(1000, format=kelm.FORMAT_RAW) + kelm.TRAILER_SIZE
