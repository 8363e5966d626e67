"""What the module's tests share: the shared corpus and golden digests when
they are there, the product's programs when KELM_BUILD names their folder,
and sample inputs."""

import hashlib
import os
import random

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SHARED = os.environ.get("KELM_SHARED_DIR", os.path.join(os.path.dirname(ROOT), "shared"))
CANTERBURY = os.path.join(SHARED, "corpus", "canterbury")
GOLDEN = os.path.join(SHARED, "golden", "canterbury.sha256")


def golden_digests():
    """{name: (sha256 of Kelm's output, its size)} of the Canterbury files."""
    if not os.path.isfile(GOLDEN):
        return {}
    digests = {}
    with open(GOLDEN, encoding="ascii") as lines:
        for line in lines:
            digest, size, name = line.split()
            digests[os.path.basename(name)] = (digest, int(size))
    return digests


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def program(name):
    """The path of a built program of the product, or a skip."""
    folder = os.environ.get("KELM_BUILD", os.path.join(ROOT, "build"))
    path = os.path.join(folder, name)
    if not os.access(path, os.X_OK):
        pytest.skip(f"{path} is not built")
    return path


def text(size, seed=1):
    """Words with repeats, which the model learns, cut to size bytes."""
    rng = random.Random(seed)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(1, 9))) for _ in range(300)]
    out = bytearray()
    while len(out) < size:
        out += rng.choice(words) + rng.choice([b" ", b" ", b", ", b".\n"])
    return bytes(out[:size])


@pytest.fixture(scope="session")
def alice():
    path = os.path.join(CANTERBURY, "alice29.txt")
    if os.path.isfile(path):
        with open(path, "rb") as f:
            return f.read()
    return text(152089)
