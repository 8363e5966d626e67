// kelm._kelm - the Python module over the public library: what its three
// files share (the exception classes, the status to exception mapping, the
// memory source and the growing sink the one-shot calls code between).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <kelm.h>

#include <cstddef>

// The output formats: a .klm member (the stream and its checked trailer) or
// the plain stream alone, byte for byte what Kelm writes.
constexpr int PYKELM_FORMAT_KLM = 0;
constexpr int PYKELM_FORMAT_RAW = 1;

// klm's block size: one stream up to it, announced members past it.
constexpr unsigned long long PYKELM_BLOCK_SIZE_DEFAULT = 32ULL << 20;

// The exception classes, made once by the module's init and kept for the
// interpreter's life.
struct PykelmErrors {
  PyObject* base;     // KelmError
  PyObject* damaged;  // KelmDamagedError: input the compressor never writes
  PyObject* check;    // KelmCheckError: a trailer's length or checksum differs
  PyObject* limit;    // KelmOutputLimitError
  PyObject* memory;   // KelmMemoryError, also a MemoryError
};
extern PykelmErrors pykelm_errors;

// Raises the exception of a failed status with its message (the run's exact
// cause, or the status's text when message is null or empty); returns null
// for the caller to return.
PyObject* pykelm_raise(int status, const char* message);
// 0 for FORMAT_KLM and FORMAT_RAW; -1 with ValueError raised otherwise.
int pykelm_check_format(int format);

// The one-shot calls and the two push objects register themselves here.
extern PyMethodDef pykelm_calls_methods[];
int pykelm_push_add_types(PyObject* module);

// A block of the caller's input, read through the callback contract.
struct PykelmSource {
  const char* data;
  size_t size;
  size_t pos;
};
ptrdiff_t pykelm_source_read(void* user, void* buffer, size_t capacity);

// A heap block that grows by doubling as the library writes into it;
// `failed` tells a refused allocation from a refusal of the library.
struct PykelmSink {
  char* data;
  size_t size;
  size_t capacity;
  bool failed;
};
void pykelm_sink_init(PykelmSink* sink, size_t first_capacity);
int pykelm_sink_write(void* user, const void* data, size_t size);
// Makes room for `extra` more bytes; false when the heap refuses.
bool pykelm_sink_reserve(PykelmSink* sink, size_t extra);
// The bytes object of the sink's content (null with MemoryError raised), and
// the sink freed either way. Needs the interpreter lock.
PyObject* pykelm_sink_take(PykelmSink* sink);
void pykelm_sink_free(PykelmSink* sink);
