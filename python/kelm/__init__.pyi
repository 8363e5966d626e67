import enum
import io
import os
from typing import IO, Literal, overload

from _typeshed import ReadableBuffer

_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]
_BinaryMode = Literal["r", "rb", "w", "wb", "x", "xb", "a", "ab"]
_TextMode = Literal["rt", "wt", "xt", "at"]

__version__: str
LIBRARY_VERSION: str
LIBRARY_VERSION_NUMBER: int
FORMAT_KLM: int
FORMAT_RAW: int
TRAILER_SIZE: int
BLOCK_SIZE_DEFAULT: int
BLOCK_SIZE_MAX: int

class Status(enum.IntEnum):
    OK: int
    DAMAGED_INPUT: int
    OUT_OF_MEMORY: int
    INPUT_TOO_LARGE: int
    OUTPUT_LIMIT: int
    READ_FAILED: int
    WRITE_FAILED: int
    BAD_ARGUMENT: int
    RUN_IN_USE: int
    LENGTH_MISMATCH: int
    CHECKSUM_MISMATCH: int
    CANCELLED: int
    NEED_INPUT: int
    NEED_OUTPUT: int

class KelmError(Exception):
    status: int
    message: str

class KelmDamagedError(KelmError): ...
class KelmCheckError(KelmDamagedError): ...
class KelmOutputLimitError(KelmError): ...
class KelmMemoryError(KelmError, MemoryError): ...

def compress(
    data: ReadableBuffer, *, format: int = ..., threads: int = ..., block_size: int = ...
) -> bytes: ...
def decompress(
    data: ReadableBuffer, max_length: int | None = ..., *, format: int = ..., threads: int = ...
) -> bytes: ...
def compress_bound(size: int, *, format: int = ...) -> int: ...
def checksum(data: ReadableBuffer, crc: int = ...) -> int: ...

class KelmCompressor:
    def __init__(self, format: int = ...) -> None: ...
    def compress(self, data: ReadableBuffer, /) -> bytes: ...
    def flush(self) -> bytes: ...

class KelmDecompressor:
    def __init__(self, format: int = ..., max_output: int | None = ...) -> None: ...
    def decompress(self, data: ReadableBuffer, max_length: int = ...) -> bytes: ...
    def flush(self, max_length: int = ...) -> bytes: ...
    @property
    def eof(self) -> bool: ...
    @property
    def needs_input(self) -> bool: ...
    @property
    def unused_data(self) -> bytes: ...

class KelmFile(io.BufferedIOBase, IO[bytes]):  # type: ignore[misc]
    name: str | None
    def __init__(
        self, filename: _Path | IO[bytes], mode: _BinaryMode = ..., *, format: int = ..., max_output: int | None = ...
    ) -> None: ...
    @property
    def mode(self) -> Literal["rb", "wb"]: ...
    def peek(self, size: int = ...) -> bytes: ...
    def read(self, size: int | None = ...) -> bytes: ...
    def read1(self, size: int = ...) -> bytes: ...
    def readline(self, size: int | None = ...) -> bytes: ...
    def write(self, data: ReadableBuffer) -> int: ...
    def seek(self, offset: int, whence: int = ...) -> int: ...
    def tell(self) -> int: ...

@overload
def open(
    filename: _Path | IO[bytes],
    mode: _BinaryMode = ...,
    *,
    format: int = ...,
    max_output: int | None = ...,
    encoding: None = ...,
    errors: None = ...,
    newline: None = ...,
) -> KelmFile: ...
@overload
def open(
    filename: _Path | IO[bytes],
    mode: _TextMode,
    *,
    format: int = ...,
    max_output: int | None = ...,
    encoding: str | None = ...,
    errors: str | None = ...,
    newline: str | None = ...,
) -> io.TextIOWrapper: ...
