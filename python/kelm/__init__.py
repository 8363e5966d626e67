"""Kelm compression for Python: one-shot calls, push objects and file objects.

    import kelm
    packed = kelm.compress(b"some data")          # a .klm member, as klm writes it
    assert kelm.decompress(packed) == b"some data"

    with kelm.open("notes.txt.klm", "wt", encoding="utf-8") as f:
        f.write("written through a temporary file, renamed into place at close\\n")

The calls release the interpreter lock while they code, so threads coding
different buffers run on different cores. Failures raise KelmError or one of
its subclasses, whose ``status`` is a :class:`Status`.
"""

import enum as _enum

from . import _kelm
from ._kelm import (
    BLOCK_SIZE_DEFAULT,
    BLOCK_SIZE_MAX,
    FORMAT_KLM,
    FORMAT_RAW,
    LIBRARY_VERSION,
    LIBRARY_VERSION_NUMBER,
    TRAILER_SIZE,
    KelmCheckError,
    KelmCompressor,
    KelmDamagedError,
    KelmDecompressor,
    KelmError,
    KelmMemoryError,
    KelmOutputLimitError,
    __version__,
    checksum,
    compress,
    compress_bound,
    decompress,
)
from ._file import KelmFile, open

Status = _enum.IntEnum(
    "Status",
    sorted(
        ((name[len("STATUS_"):], getattr(_kelm, name)) for name in dir(_kelm) if name.startswith("STATUS_")),
        key=lambda item: item[1],
    ),
    module=__name__,
)
Status.__doc__ = "The library's statuses, as KelmError.status gives them."

__all__ = [
    "BLOCK_SIZE_DEFAULT",
    "BLOCK_SIZE_MAX",
    "FORMAT_KLM",
    "FORMAT_RAW",
    "LIBRARY_VERSION",
    "LIBRARY_VERSION_NUMBER",
    "TRAILER_SIZE",
    "KelmCheckError",
    "KelmCompressor",
    "KelmDamagedError",
    "KelmDecompressor",
    "KelmError",
    "KelmFile",
    "KelmMemoryError",
    "KelmOutputLimitError",
    "Status",
    "checksum",
    "compress",
    "compress_bound",
    "decompress",
    "open",
]
