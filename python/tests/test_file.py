"""KelmFile and kelm.open in every mode: paths written through a temporary
file renamed at close, file objects and pipes written and read directly,
text through io.TextIOWrapper, seeking and the errors of a wrong mode."""

import io
import os
import subprocess
import sys

import pytest

import kelm
from conftest import text

DATA = text(200_000, seed=4)


def leftovers(folder):
    return sorted(name for name in os.listdir(folder) if name.endswith(".tmp"))


@pytest.mark.parametrize("mode", ["w", "wb", "x", "xb"])
def test_written_path_is_the_one_shot_member(tmp_path, mode):
    path = tmp_path / "data.klm"
    with kelm.open(path, mode) as f:
        assert f.writable() and not f.readable() and f.mode == "wb"
        for start in range(0, len(DATA), 70_000):
            assert f.write(DATA[start:start + 70_000]) == len(DATA[start:start + 70_000])
        assert f.tell() == len(DATA)
        # Nothing at the path until the file is closed.
        assert not path.exists()
    assert path.read_bytes() == kelm.compress(DATA)
    assert leftovers(tmp_path) == []


def test_exclusive_mode_refuses_an_existing_file(tmp_path):
    path = tmp_path / "data.klm"
    path.write_bytes(b"old")
    with pytest.raises(FileExistsError):
        kelm.open(path, "xb")
    # The file appeared while the new one was being written.
    racing = tmp_path / "race.klm"
    f = kelm.open(racing, "xb")
    f.write(b"new")
    racing.write_bytes(b"other")
    with pytest.raises(FileExistsError):
        f.close()
    assert racing.read_bytes() == b"other"
    assert path.read_bytes() == b"old"
    assert leftovers(tmp_path) == []


def test_append_adds_a_member_and_keeps_the_mode(tmp_path):
    path = tmp_path / "data.klm"
    path.write_bytes(kelm.compress(b"first "))
    os.chmod(path, 0o640)
    with kelm.open(path, "ab") as f:
        f.write(b"second")
    assert kelm.decompress(path.read_bytes()) == b"first second"
    assert os.stat(path).st_mode & 0o777 == 0o640
    with kelm.open(tmp_path / "new.klm", "a") as f:
        f.write(b"alone")
    assert kelm.decompress((tmp_path / "new.klm").read_bytes()) == b"alone"


@pytest.mark.parametrize("mode", ["wb", "ab", "wt"])
def test_an_exception_inside_with_leaves_the_path_as_it_was(tmp_path, mode):
    path = tmp_path / "data.klm"
    path.write_bytes(kelm.compress(b"old"))
    with pytest.raises(RuntimeError):
        with kelm.open(path, mode) as f:
            f.write("half" if "t" in mode else b"half")
            raise RuntimeError("stop")
    assert kelm.decompress(path.read_bytes()) == b"old"
    assert leftovers(tmp_path) == []


def test_reading_in_every_way(tmp_path):
    path = tmp_path / "data.klm"
    path.write_bytes(kelm.compress(DATA))
    with kelm.open(path) as f:
        assert f.readable() and not f.writable() and f.seekable()
        assert f.peek(1)[:1] == DATA[:1]
        assert f.read(10) == DATA[:10]
        assert f.read1(5) == DATA[10:15]
        buffer = bytearray(100)
        assert f.readinto(buffer) == 100 and bytes(buffer) == DATA[15:115]
        line = f.readline()
        assert line == DATA[115:DATA.index(b"\n", 115) + 1]
        assert f.tell() == 115 + len(line)
        f.seek(50_000)
        assert f.read(20) == DATA[50_000:50_020]
        f.seek(-30, io.SEEK_CUR)
        assert f.read(10) == DATA[49_990:50_000]
        f.seek(3)
        assert f.read(4) == DATA[3:7]
        assert f.seek(-5, io.SEEK_END) == len(DATA) - 5
        assert f.read() == DATA[-5:]
        assert f.read() == b""
    assert f.closed
    with pytest.raises(ValueError):
        f.read()
    with kelm.KelmFile(str(path).encode(), "r") as f:
        assert f.read() == DATA


def test_text_modes(tmp_path):
    path = tmp_path / "text.klm"
    lines = ["première ligne\n", "zweite Zeile\n"] * 500
    with kelm.open(path, "wt", encoding="utf-8") as f:
        f.writelines(lines)
    with kelm.open(path, "at", encoding="utf-8", newline="\r\n") as f:
        f.write("last\n")
    with kelm.open(path, "rt", encoding="utf-8", newline="") as f:
        assert f.readlines() == lines + ["last\r\n"]
    with kelm.open(tmp_path / "x.klm", "xt", encoding="ascii") as f:
        f.write("x")
    for mode, kwargs in [("rb", {"encoding": "utf-8"}), ("rtb", {}), ("rw", {}), ("r+", {})]:
        with pytest.raises(ValueError):
            kelm.open(path, mode, **kwargs)


def test_file_objects_are_written_and_read_directly():
    target = io.BytesIO()
    target.write(b"header")
    with kelm.open(target, "wb") as f:
        f.write(memoryview(DATA).cast("B"))
    assert not target.closed
    assert target.getvalue() == b"header" + kelm.compress(DATA)
    target.seek(6)
    with kelm.KelmFile(target) as f:
        assert f.read() == DATA
    raw = io.BytesIO()
    with kelm.KelmFile(raw, "wb", format=kelm.FORMAT_RAW) as f:
        f.write(DATA)
    assert raw.getvalue() == kelm.compress(DATA, format=kelm.FORMAT_RAW)
    raw.seek(0)
    assert kelm.KelmFile(raw, format=kelm.FORMAT_RAW).read() == DATA
    with pytest.raises(TypeError):
        kelm.KelmFile(42)


def test_pipes_both_ways():
    child = ("import sys, kelm\n"
             "with kelm.open(sys.stdout.buffer, 'wb') as out, kelm.open(sys.stdin.buffer) as f:\n"
             "    while piece := f.read(4096):\n"
             "        out.write(piece)\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", child], input=kelm.compress(DATA), capture_output=True, env=env,
                          check=True)
    assert done.stdout == kelm.compress(DATA)
    r, w = os.pipe()
    with os.fdopen(w, "wb") as writer:
        writer.write(kelm.compress(DATA[:1000]))
    with os.fdopen(r, "rb") as reader, kelm.open(reader) as f:
        assert not f.seekable()
        assert f.read() == DATA[:1000]
        with pytest.raises(io.UnsupportedOperation):
            f.seek(0)


def test_damage_and_limits_raise_from_read(tmp_path):
    path = tmp_path / "cut.klm"
    path.write_bytes(kelm.compress(DATA)[:-1])
    with kelm.open(path) as f, pytest.raises(kelm.KelmDamagedError):
        f.read()
    bomb = tmp_path / "bomb.klm"
    bomb.write_bytes(kelm.compress(bytes(1 << 20)))
    with kelm.open(bomb, max_output=1000) as f, pytest.raises(kelm.KelmOutputLimitError):
        f.read()


def test_wrong_mode_operations_raise(tmp_path):
    with kelm.open(tmp_path / "w.klm", "wb") as f:
        for call in (f.read, f.readline, lambda: f.seek(0), lambda: f.peek(1)):
            with pytest.raises(io.UnsupportedOperation):
                call()
        assert not f.seekable()
    with kelm.open(tmp_path / "w.klm") as f, pytest.raises(io.UnsupportedOperation):
        f.write(b"x")
