"""KelmFile and kelm.open: .klm data as a binary or text file object.

A file named by a path is written to a temporary file beside it and renamed
into place when it is closed, so that no reader ever sees half a file and an
exception inside ``with`` leaves the old file (or none) where it was. A file
object given by the caller is written to directly.
"""

import builtins
import errno
import io
import os
import secrets
import shutil

from ._kelm import FORMAT_KLM, KelmCompressor, KelmDecompressor

# The size of the reads from the compressed file: large enough that a
# call's fixed cost is lost in the coding, small enough for pipes.
_READ_SIZE = 128 * 1024

_CLOSED, _READING, _WRITING = 0, 1, 2


class _Reader(io.RawIOBase):
    """The restored bytes of a compressed file object, read in order; the
    buffering and lines come from the io.BufferedReader around it."""

    def __init__(self, fp, format, max_output):
        self._fp = fp
        self._format = format
        self._max_output = max_output
        self._start()

    def _start(self):
        self._decompressor = KelmDecompressor(format=self._format, max_output=self._max_output)
        self._input_ended = False
        self._pos = 0
        self._size = -1

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    def readinto(self, buffer):
        with memoryview(buffer) as view, view.cast("B") as byte_view:
            data = self.read(len(byte_view))
            byte_view[: len(data)] = data
        return len(data)

    def read(self, size=-1):
        if size < 0:
            return self.readall()
        decompressor = self._decompressor
        if decompressor.eof:
            self._size = self._pos
            return b""
        if size == 0:
            return b""
        while True:
            if self._input_ended:
                data = decompressor.flush(size)
            elif decompressor.needs_input:
                chunk = self._fp.read(_READ_SIZE)
                if not chunk:
                    # Only now may the last bytes be taken as a trailer.
                    self._input_ended = True
                    continue
                data = decompressor.decompress(chunk, size)
            else:
                data = decompressor.decompress(b"", size)
            if data:
                self._pos += len(data)
                return data
            if decompressor.eof:
                self._size = self._pos
                return b""

    def readall(self):
        chunks = []
        while data := self.read(io.DEFAULT_BUFFER_SIZE * 16):
            chunks.append(data)
        return b"".join(chunks)

    def _rewind(self):
        self._fp.seek(0)
        self._start()

    def seek(self, offset, whence=io.SEEK_SET):
        # Forward by restoring and dropping, backward from the start: a
        # stream has no index.
        if whence == io.SEEK_SET:
            target = offset
        elif whence == io.SEEK_CUR:
            target = self._pos + offset
        elif whence == io.SEEK_END:
            if self._size < 0:
                while self.read(io.DEFAULT_BUFFER_SIZE * 16):
                    pass
            target = self._size + offset
        else:
            raise ValueError(f"Invalid value for whence: {whence}")
        if target < self._pos:
            self._rewind()
        while self._pos < target:
            if not self.read(min(io.DEFAULT_BUFFER_SIZE * 16, target - self._pos)):
                break
        return self._pos

    def tell(self):
        return self._pos


class _Temporary:
    """The temporary file a path is written through, renamed onto the path
    by commit() or removed by abort()."""

    def __init__(self, path, mode):
        self.path = path
        self.exclusive = mode == "x"
        if self.exclusive and os.path.lexists(path):
            raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), path)
        directory, name = os.path.split(path)
        flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0)
        while True:
            self.name = os.path.join(directory, f".{name}.{secrets.token_hex(4)}.tmp")
            try:
                # 0o666 as open() gives it, so that the umask applies.
                fd = os.open(self.name, flags, 0o666)
                break
            except FileExistsError:
                continue
        self.file = os.fdopen(fd, "wb")
        if mode == "a" and os.path.exists(path):
            # A .klm file takes members joined one after another: appending
            # is the old members with the new one behind them.
            try:
                with builtins.open(path, "rb") as old:
                    shutil.copyfileobj(old, self.file)
                shutil.copymode(path, self.name)
            except BaseException:
                self.abort()
                raise

    def commit(self):
        self.file.close()
        if not self.exclusive:
            os.replace(self.name, self.path)
            return
        # A link fails where the path has come to exist since the open.
        try:
            os.link(self.name, self.path)
        except FileExistsError:
            self.abort()
            raise
        except OSError:
            if os.path.lexists(self.path):
                self.abort()
                raise FileExistsError(errno.EEXIST, os.strerror(errno.EEXIST), self.path) from None
            os.replace(self.name, self.path)
            return
        os.unlink(self.name)

    def abort(self):
        self.file.close()
        try:
            os.unlink(self.name)
        except FileNotFoundError:
            pass


class KelmFile(io.BufferedIOBase):
    """A .klm file (or a plain stream, with format=FORMAT_RAW) as a binary file.

    KelmFile(filename, mode="r", *, format=FORMAT_KLM, max_output=None)

    filename is a path (str, bytes or os.PathLike) or a file object to read
    from or write to, a pipe included. mode is "r"/"rb" to read, "w"/"wb" to
    write, "x"/"xb" to create a file that must not exist, "a"/"ab" to add a
    member at the end of a .klm file. Written to a path, the data goes to a
    temporary file in the same folder, renamed onto the path by close() or
    a clean exit from ``with``; an exception inside ``with`` removes it and
    leaves the path as it was. Reading, max_output limits the restored bytes
    (KelmOutputLimitError past it), and every member's trailer is checked
    when the data ends.
    """

    def __init__(self, filename, mode="r", *, format=FORMAT_KLM, max_output=None):
        self._fp = None
        self._temporary = None
        self._mode = _CLOSED
        self._closefp = False
        self.name = None
        kind = mode.replace("b", "", 1)
        if kind not in ("r", "w", "x", "a") or len(mode) - len(kind) > 1:
            raise ValueError(f"Invalid mode: {mode!r}")
        # The coder first: its tables are the likeliest refusal, and nothing
        # is left on disk by one.
        if kind == "r":
            reader_format = format
        else:
            self._compressor = KelmCompressor(format=format)
            self._pos = 0
        if isinstance(filename, (str, bytes, os.PathLike)):
            path = os.fsdecode(os.fspath(filename))
            self.name = path
            if kind == "r":
                self._fp = builtins.open(path, "rb")
            else:
                self._temporary = _Temporary(path, kind)
                self._fp = self._temporary.file
            self._closefp = True
        elif hasattr(filename, "read" if kind == "r" else "write"):
            self._fp = filename
        else:
            raise TypeError("filename must be a str, bytes or os.PathLike object, or a file object")
        if kind == "r":
            try:
                self._buffer = io.BufferedReader(_Reader(self._fp, reader_format, max_output))
            except BaseException:
                if self._closefp:
                    self._fp.close()
                raise
            self._mode = _READING
        else:
            self._mode = _WRITING

    @property
    def mode(self):
        return "rb" if self._mode == _READING else "wb"

    @property
    def closed(self):
        return self._mode == _CLOSED

    def _check_open(self):
        if self._mode == _CLOSED:
            raise ValueError("I/O operation on closed file")

    def _check_reading(self):
        self._check_open()
        if self._mode != _READING:
            raise io.UnsupportedOperation("File not open for reading")

    def _check_writing(self):
        self._check_open()
        if self._mode != _WRITING:
            raise io.UnsupportedOperation("File not open for writing")

    def close(self):
        """Ends the data: a writer writes the rest of the stream and its
        trailer, and a path's temporary file takes the path's place."""
        if self._mode == _CLOSED:
            return
        try:
            if self._mode == _READING:
                self._buffer.close()
                self._buffer = None
            else:
                self._fp.write(self._compressor.flush())
                self._compressor = None
                if self._temporary is not None:
                    self._temporary.commit()
        except BaseException:
            if self._temporary is not None:
                self._temporary.abort()
            raise
        finally:
            try:
                if self._closefp and self._temporary is None:
                    self._fp.close()
            finally:
                self._fp = None
                self._temporary = None
                self._mode = _CLOSED

    def _abort(self):
        # An exception left `with`: the path stays as it was.
        if self._temporary is not None:
            self._temporary.abort()
            self._temporary = None
        self._fp = None
        self._compressor = None
        self._mode = _CLOSED

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is not None and self._mode == _WRITING and self._temporary is not None:
            self._abort()
        else:
            self.close()

    def fileno(self):
        self._check_open()
        return self._fp.fileno()

    def readable(self):
        self._check_open()
        return self._mode == _READING

    def writable(self):
        self._check_open()
        return self._mode == _WRITING

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def peek(self, size=-1):
        self._check_reading()
        return self._buffer.peek(size)

    def read(self, size=-1):
        self._check_reading()
        return self._buffer.read(size)

    def read1(self, size=-1):
        self._check_reading()
        if size < 0:
            size = io.DEFAULT_BUFFER_SIZE
        return self._buffer.read1(size)

    def readinto(self, buffer):
        self._check_reading()
        return self._buffer.readinto(buffer)

    def readline(self, size=-1):
        self._check_reading()
        return self._buffer.readline(size)

    def write(self, data):
        """Compresses data (any bytes-like object); returns its size."""
        self._check_writing()
        if isinstance(data, (bytes, bytearray)):
            size = len(data)
        else:
            data = memoryview(data)
            size = data.nbytes
        self._fp.write(self._compressor.compress(data))
        self._pos += size
        return size

    def seek(self, offset, whence=io.SEEK_SET):
        """Reading only: forward by restoring, backward from the start."""
        self._check_reading()
        if not self._buffer.seekable():
            raise io.UnsupportedOperation("The compressed file cannot seek")
        return self._buffer.seek(offset, whence)

    def tell(self):
        self._check_open()
        if self._mode == _READING:
            return self._buffer.tell()
        return self._pos


class _TextFile(io.TextIOWrapper):
    """Text over a KelmFile, leaving a path as it was after an exception
    inside ``with``, as the binary file does."""

    def __exit__(self, exc_type, exc_value, traceback):
        if exc_type is not None and isinstance(self.buffer, KelmFile) and self.buffer._temporary is not None:
            self.buffer._abort()
        return super().__exit__(exc_type, exc_value, traceback)


def open(filename, mode="rb", *, format=FORMAT_KLM, max_output=None, encoding=None, errors=None, newline=None):
    """Opens .klm data in binary or text mode, as lzma.open and bz2.open do.

    mode is one of "r", "rb", "w", "wb", "x", "xb", "a", "ab" (binary) or
    "rt", "wt", "xt", "at" (text, through io.TextIOWrapper with encoding,
    errors and newline). filename is a path or a file object; see KelmFile.
    """
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"Invalid mode: {mode!r}")
    else:
        if encoding is not None:
            raise ValueError("Argument 'encoding' not supported in binary mode")
        if errors is not None:
            raise ValueError("Argument 'errors' not supported in binary mode")
        if newline is not None:
            raise ValueError("Argument 'newline' not supported in binary mode")
    binary = KelmFile(filename, mode.replace("t", ""), format=format, max_output=max_output)
    if "t" in mode:
        encoding = io.text_encoding(encoding)
        return _TextFile(binary, encoding, errors, newline)
    return binary
