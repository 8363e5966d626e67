// kelm._kelm calls - the one-shot functions: a whole buffer compressed into a
// .klm member (announced members on threads past one block) or a plain
// stream, and back, with the interpreter lock released while they code.
#include "pykelm.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// What a coding left for the exception once the lock is back: the status and
// the run's own message, copied before the run is freed.
struct CallOutcome {
  int status;
  char message[256];
};

void calls_keep_message(CallOutcome* outcome, int status, const char* message) {
  outcome->status = status;
  std::snprintf(outcome->message, sizeof outcome->message, "%s", message != nullptr ? message : "");
}

// A sink that failed for want of memory makes the run fail with
// KELM_WRITE_FAILED; the caller is told of the memory.
void calls_blame_sink(CallOutcome* outcome, const PykelmSink* sink) {
  if (sink->failed) calls_keep_message(outcome, KELM_OUT_OF_MEMORY, "No memory for the output");
}

// One framed coding of the whole input on a run of its own, as klm codes a
// file of one block (the stream and its trailer).
void calls_framed_run(bool compress, const Py_buffer* input, unsigned long long max_size, PykelmSink* sink,
                      CallOutcome* outcome) {
  kelm_run* run = kelm_run_create();
  if (run == nullptr) {
    calls_keep_message(outcome, KELM_OUT_OF_MEMORY, "No memory for the run's tables");
    return;
  }
  kelm_run_set_trailer(run, 1);
  PykelmSource source{static_cast<const char*>(input->buf), static_cast<size_t>(input->len), 0};
  int status = compress ? kelm_run_compress(run, pykelm_source_read, &source, pykelm_sink_write, sink)
                        : kelm_run_expand_limited(run, pykelm_source_read, &source, pykelm_sink_write, sink, max_size);
  calls_keep_message(outcome, status, kelm_run_message(run));
  kelm_run_free(run);
  if (status != KELM_OK) calls_blame_sink(outcome, sink);
}

// Announced members coded or restored on `threads` threads (0: every core).
void calls_blocks(bool compress, const Py_buffer* input, unsigned threads, unsigned long long block_size,
                  unsigned long long max_size, PykelmSink* sink, CallOutcome* outcome) {
  kelm_blocks* blocks = kelm_blocks_create(threads, block_size);
  if (blocks == nullptr) {
    calls_keep_message(outcome, KELM_OUT_OF_MEMORY, "No memory for the blocks object");
    return;
  }
  PykelmSource source{static_cast<const char*>(input->buf), static_cast<size_t>(input->len), 0};
  int status = compress ? kelm_blocks_compress(blocks, pykelm_source_read, &source, pykelm_sink_write, sink)
                        : kelm_blocks_expand(blocks, pykelm_source_read, &source, pykelm_sink_write, sink, max_size);
  calls_keep_message(outcome, status, kelm_blocks_message(blocks));
  kelm_blocks_free(blocks);
  if (status != KELM_OK) calls_blame_sink(outcome, sink);
}

// The plain stream through the library's own buffer calls, whose block is
// copied into the bytes object.
void calls_plain(bool compress, const Py_buffer* input, size_t max_size, PykelmSink* sink, CallOutcome* outcome) {
  void* out = nullptr;
  size_t out_size = 0;
  pykelm_sink_init(sink, 0);
  int status = compress ? kelm_compress_buffer(input->buf, static_cast<size_t>(input->len), &out, &out_size)
                        : kelm_expand_buffer(input->buf, static_cast<size_t>(input->len), max_size, &out, &out_size);
  calls_keep_message(outcome, status, "");
  if (status == KELM_OK) {
    // The sink takes the block as it is: no copy until the bytes object.
    *sink = PykelmSink{static_cast<char*>(out), out_size, out_size, false};
    return;
  }
  kelm_free(out);
}

// Checks the threads and block size arguments; -1 with ValueError raised.
int calls_check_blocks(int threads, unsigned long long block_size) {
  if (threads < 0 || threads > 256) {
    PyErr_Format(PyExc_ValueError, "threads must be 0 (one per core) to 256, not %d", threads);
    return -1;
  }
  if (block_size == 0 || block_size > KELM_BLOCK_SIZE_MAX) {
    PyErr_Format(PyExc_ValueError, "block_size must be 1 to %llu bytes", static_cast<unsigned long long>(KELM_BLOCK_SIZE_MAX));
    return -1;
  }
  return 0;
}

// What was restored before a failure is dropped, as the standard library's
// decompressors drop it.
PyObject* calls_finish(PykelmSink* sink, const CallOutcome* outcome) {
  if (outcome->status != KELM_OK) {
    pykelm_sink_free(sink);
    return pykelm_raise(outcome->status, outcome->message);
  }
  return pykelm_sink_take(sink);
}

PyObject* calls_compress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "format", "threads", "block_size", nullptr};
  Py_buffer input;
  int format = PYKELM_FORMAT_KLM;
  int threads = 1;
  unsigned long long block_size = PYKELM_BLOCK_SIZE_DEFAULT;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|$iiK:compress", const_cast<char**>(keywords), &input, &format,
                                   &threads, &block_size)) {
    return nullptr;
  }
  if (pykelm_check_format(format) < 0 || calls_check_blocks(threads, block_size) < 0) {
    PyBuffer_Release(&input);
    return nullptr;
  }
  if (format == PYKELM_FORMAT_RAW && threads != 1) {
    PyBuffer_Release(&input);
    PyErr_SetString(PyExc_ValueError, "a plain stream is one stream: threads must be 1 with FORMAT_RAW");
    return nullptr;
  }
  PykelmSink sink;
  CallOutcome outcome;
  size_t size = static_cast<size_t>(input.len);
  Py_BEGIN_ALLOW_THREADS;
  if (format == PYKELM_FORMAT_RAW) {
    calls_plain(true, &input, 0, &sink, &outcome);
  } else {
    // Text takes about a quarter of its size, random data a little more
    // than all of it: a guess the sink doubles from.
    pykelm_sink_init(&sink, size / 2 + 64);
    if (size > block_size) {
      calls_blocks(true, &input, static_cast<unsigned>(threads), block_size, ULLONG_MAX, &sink, &outcome);
    } else {
      calls_framed_run(true, &input, ULLONG_MAX, &sink, &outcome);
    }
  }
  Py_END_ALLOW_THREADS;
  PyBuffer_Release(&input);
  return calls_finish(&sink, &outcome);
}

// The restored size of the last member, from its trailer: the first size of
// the output block (exact for one member). False when data ends in no trailer.
bool calls_trailer_length(const Py_buffer* input, unsigned long long* length) {
  if (input->len < KELM_TRAILER_SIZE) return false;
  const char* tail = static_cast<const char*>(input->buf) + input->len - KELM_TRAILER_SIZE;
  return kelm_trailer_read(tail, length, nullptr) != 0;
}

// max_length: None for no limit, or a size.
int calls_parse_limit(PyObject* value, unsigned long long* limit) {
  if (value == Py_None) {
    *limit = ULLONG_MAX;
    return 0;
  }
  *limit = PyLong_AsUnsignedLongLong(value);
  if (*limit == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      PyErr_SetString(PyExc_ValueError, "max_length must be None or a size of 0 or more");
    }
    return -1;
  }
  return 0;
}

PyObject* calls_decompress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "max_length", "format", "threads", nullptr};
  Py_buffer input;
  PyObject* max_length = Py_None;
  int format = PYKELM_FORMAT_KLM;
  int threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|O$ii:decompress", const_cast<char**>(keywords), &input,
                                   &max_length, &format, &threads)) {
    return nullptr;
  }
  unsigned long long limit = 0;
  if (calls_parse_limit(max_length, &limit) < 0 || pykelm_check_format(format) < 0 ||
      calls_check_blocks(threads, PYKELM_BLOCK_SIZE_DEFAULT) < 0) {
    PyBuffer_Release(&input);
    return nullptr;
  }
  unsigned long long expected = 0;
  if (format == PYKELM_FORMAT_KLM && !calls_trailer_length(&input, &expected)) {
    // As klm refuses it, before anything is decoded.
    PyBuffer_Release(&input);
    return pykelm_raise(KELM_DAMAGED_INPUT, "No trailer: not .klm data, or truncated");
  }
  PykelmSink sink;
  CallOutcome outcome;
  Py_BEGIN_ALLOW_THREADS;
  if (format == PYKELM_FORMAT_RAW) {
    calls_plain(false, &input, limit > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(limit), &sink, &outcome);
  } else {
    // A hostile trailer may claim any length: the guess is capped by the
    // limit and by a ratio far above text's, past which the block doubles.
    unsigned long long first = expected < limit ? expected : limit;
    unsigned long long most = static_cast<unsigned long long>(input.len) * 16 + (1u << 20);
    pykelm_sink_init(&sink, static_cast<size_t>(first < most ? first : most));
    if (threads == 1) {
      calls_framed_run(false, &input, limit, &sink, &outcome);
    } else {
      calls_blocks(false, &input, static_cast<unsigned>(threads), PYKELM_BLOCK_SIZE_DEFAULT, limit, &sink, &outcome);
    }
  }
  Py_END_ALLOW_THREADS;
  PyBuffer_Release(&input);
  return calls_finish(&sink, &outcome);
}

PyObject* calls_compress_bound(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"size", "format", nullptr};
  Py_ssize_t size = 0;
  int format = PYKELM_FORMAT_KLM;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n|$i:compress_bound", const_cast<char**>(keywords), &size,
                                   &format)) {
    return nullptr;
  }
  if (pykelm_check_format(format) < 0) return nullptr;
  if (size < 0) {
    PyErr_SetString(PyExc_ValueError, "size must be 0 or more");
    return nullptr;
  }
  size_t bound = kelm_compress_bound(static_cast<size_t>(size));
  size_t trailer = format == PYKELM_FORMAT_KLM ? KELM_TRAILER_SIZE : 0;
  if (bound == 0 || bound > SIZE_MAX - trailer) {
    PyErr_SetString(PyExc_OverflowError, "the bound of that size does not fit a size_t");
    return nullptr;
  }
  return PyLong_FromSize_t(bound + trailer);
}

PyObject* calls_checksum(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "crc", nullptr};
  Py_buffer input;
  unsigned int crc = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|I:checksum", const_cast<char**>(keywords), &input, &crc)) {
    return nullptr;
  }
  uint32_t result = 0;
  Py_BEGIN_ALLOW_THREADS;
  result = kelm_checksum(crc, input.buf, static_cast<size_t>(input.len));
  Py_END_ALLOW_THREADS;
  PyBuffer_Release(&input);
  return PyLong_FromUnsignedLong(result);
}

}  // namespace

PyMethodDef pykelm_calls_methods[] = {
    {"compress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(calls_compress)),
     METH_VARARGS | METH_KEYWORDS,
     "compress(data, *, format=FORMAT_KLM, threads=1, block_size=BLOCK_SIZE_DEFAULT) -> bytes\n\n"
     "The .klm data of data, byte for byte what klm writes (FORMAT_RAW: the plain stream Kelm writes). Data\n"
     "larger than block_size is cut into announced members coded on `threads` threads (0: one per core); the\n"
     "bytes never depend on the threads."},
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(calls_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=None, *, format=FORMAT_KLM, threads=1) -> bytes\n\n"
     "The bytes data restores to, every member checked by its trailer; KelmOutputLimitError when they would\n"
     "pass max_length. FORMAT_RAW reads a plain stream, with nothing checked and the bytes after it ignored."},
    {"compress_bound", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(calls_compress_bound)),
     METH_VARARGS | METH_KEYWORDS,
     "compress_bound(size, *, format=FORMAT_KLM) -> int\n\n"
     "The most bytes compress() can write for size bytes of input, proved for every input."},
    {"checksum", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(calls_checksum)),
     METH_VARARGS | METH_KEYWORDS,
     "checksum(data, crc=0) -> int\n\nThe CRC-32C of data after the bytes whose checksum is crc, as trailers hold it."},
    {nullptr, nullptr, 0, nullptr},
};
