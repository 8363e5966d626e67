// kelm._kelm push objects - KelmCompressor and KelmDecompressor over the
// library's push calls: the caller's pieces go in as they come, and the
// decompressor gives out at most max_length bytes a call, keeping no restored
// byte back. Each object has a lock, so that two threads calling one object
// take turns instead of refusing each other's run.
#include "pykelm.h"

#include <pythread.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct PushCompressor {
  PyObject_HEAD
  kelm_run* run;
  PyThread_type_lock lock;
  bool finished;  // flush() has ended the stream
  int failed;     // the status of a failed coding (KELM_OK while none), raised by every later call
};

struct PushDecompressor {
  PyObject_HEAD
  kelm_run* run;
  PyThread_type_lock lock;
  int format;
  char* pending;  // input given and not yet taken by the run (malloc), from pending_pos to pending_size
  size_t pending_size;
  size_t pending_pos;
  bool finishing;    // flush() has said the input has ended
  bool eof;          // the restored data has ended
  bool needs_input;  // every byte given is taken and no output waits for room
  PyObject* unused_data;
  int failed;
  char message[256];  // the run's message of the failure
};

void push_lock(PyThread_type_lock lock) {
  if (PyThread_acquire_lock(lock, NOWAIT_LOCK)) return;
  Py_BEGIN_ALLOW_THREADS;
  PyThread_acquire_lock(lock, WAIT_LOCK);
  Py_END_ALLOW_THREADS;
}

// Pushes until the run wants input, has ended or failed, or the output has
// reached max_out bytes with more to come (KELM_NEED_OUTPUT). Runs without
// the interpreter lock.
int push_into_sink(kelm_run* run, kelm_in* in, PykelmSink* sink, kelm_end end, size_t max_out) {
  for (;;) {
    if (sink->size == sink->capacity && sink->size < max_out) {
      size_t room = sink->capacity < 65536 ? 65536 : sink->capacity;
      if (room > max_out - sink->size) room = max_out - sink->size;
      if (!pykelm_sink_reserve(sink, room)) return KELM_OUT_OF_MEMORY;
    }
    size_t size = sink->capacity < max_out ? sink->capacity : max_out;
    kelm_out out{sink->data, size, sink->size};
    int status = kelm_run_push(run, in, &out, end);
    sink->size = out.pos;
    if (status != KELM_NEED_OUTPUT || sink->size >= max_out) return status;
  }
}

PyObject* push_refuse_finished() {
  PyErr_SetString(PyExc_ValueError, "The stream has ended: flush() was called");
  return nullptr;
}

// ---- KelmCompressor ----

PyObject* compressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"format", nullptr};
  int format = PYKELM_FORMAT_KLM;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|i:KelmCompressor", const_cast<char**>(keywords), &format)) {
    return nullptr;
  }
  if (pykelm_check_format(format) < 0) return nullptr;
  auto* self = reinterpret_cast<PushCompressor*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->lock = PyThread_allocate_lock();
  self->run = kelm_run_create();
  if (self->lock == nullptr || self->run == nullptr) {
    Py_DECREF(self);
    return pykelm_raise(KELM_OUT_OF_MEMORY, "No memory for the run's tables");
  }
  kelm_run_set_trailer(self->run, format == PYKELM_FORMAT_KLM);
  int status = kelm_run_compress_begin(self->run);
  if (status != KELM_OK) {
    Py_DECREF(self);
    return pykelm_raise(status, nullptr);
  }
  return reinterpret_cast<PyObject*>(self);
}

void compressor_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<PushCompressor*>(object);
  PyTypeObject* type = Py_TYPE(object);
  kelm_run_free(self->run);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  type->tp_free(object);
  Py_DECREF(type);
}

PyObject* compressor_push(PushCompressor* self, const void* data, size_t size, kelm_end end) {
  if (self->failed != KELM_OK) return pykelm_raise(self->failed, kelm_run_message(self->run));
  if (self->finished) return push_refuse_finished();
  PykelmSink sink;
  kelm_in in{data, size, 0};
  int status;
  Py_BEGIN_ALLOW_THREADS;
  pykelm_sink_init(&sink, end == KELM_FINISH ? 64 : size / 2 + 64);
  status = push_into_sink(self->run, &in, &sink, end, SIZE_MAX);
  Py_END_ALLOW_THREADS;
  bool done = end == KELM_FINISH ? status == KELM_OK : status == KELM_NEED_INPUT;
  if (!done) {
    pykelm_sink_free(&sink);
    self->failed = status;
    return pykelm_raise(status, kelm_run_message(self->run));
  }
  if (end == KELM_FINISH) self->finished = true;
  return pykelm_sink_take(&sink);
}

PyObject* compressor_compress(PyObject* object, PyObject* arg) {
  auto* self = reinterpret_cast<PushCompressor*>(object);
  Py_buffer input;
  if (PyObject_GetBuffer(arg, &input, PyBUF_SIMPLE) < 0) return nullptr;
  push_lock(self->lock);
  PyObject* result = compressor_push(self, input.buf, static_cast<size_t>(input.len), KELM_CONTINUE);
  PyThread_release_lock(self->lock);
  PyBuffer_Release(&input);
  return result;
}

PyObject* compressor_flush(PyObject* object, PyObject*) {
  auto* self = reinterpret_cast<PushCompressor*>(object);
  push_lock(self->lock);
  PyObject* result = compressor_push(self, nullptr, 0, KELM_FINISH);
  PyThread_release_lock(self->lock);
  return result;
}

PyMethodDef compressor_methods[] = {
    {"compress", compressor_compress, METH_O,
     "compress(data) -> bytes\n\nTakes data and returns the compressed bytes ready so far (often few or none: "
     "join every\nresult and flush()'s)."},
    {"flush", compressor_flush, METH_NOARGS,
     "flush() -> bytes\n\nEnds the stream: the rest of the compressed data, with the trailer for FORMAT_KLM. The "
     "object\ntakes nothing more."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot compressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(compressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(compressor_dealloc)},
    {Py_tp_methods, compressor_methods},
    {Py_tp_doc, const_cast<char*>(
                    "KelmCompressor(format=FORMAT_KLM)\n\nCompresses data given in pieces: the joined results of "
                    "compress() and flush() are\nexactly compress() of the joined pieces.")},
    {0, nullptr},
};

PyType_Spec compressor_spec = {"kelm.KelmCompressor", sizeof(PushCompressor), 0, Py_TPFLAGS_DEFAULT,
                               compressor_slots};

// ---- KelmDecompressor ----

PyObject* decompressor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"format", "max_output", nullptr};
  int format = PYKELM_FORMAT_KLM;
  PyObject* max_output = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|iO:KelmDecompressor", const_cast<char**>(keywords), &format,
                                   &max_output)) {
    return nullptr;
  }
  if (pykelm_check_format(format) < 0) return nullptr;
  unsigned long long limit = ULLONG_MAX;
  if (max_output != Py_None) {
    limit = PyLong_AsUnsignedLongLong(max_output);
    if (PyErr_Occurred()) {
      if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
        PyErr_Clear();
        PyErr_SetString(PyExc_ValueError, "max_output must be None or a size of 0 or more");
      }
      return nullptr;
    }
  }
  auto* self = reinterpret_cast<PushDecompressor*>(type->tp_alloc(type, 0));
  if (self == nullptr) return nullptr;
  self->format = format;
  self->needs_input = true;
  self->unused_data = PyBytes_FromStringAndSize(nullptr, 0);
  self->lock = PyThread_allocate_lock();
  self->run = kelm_run_create();
  if (self->unused_data == nullptr || self->lock == nullptr || self->run == nullptr) {
    Py_DECREF(self);
    return pykelm_raise(KELM_OUT_OF_MEMORY, "No memory for the run's tables");
  }
  kelm_run_set_trailer(self->run, format == PYKELM_FORMAT_KLM);
  int status = kelm_run_expand_begin(self->run, limit);
  if (status != KELM_OK) {
    Py_DECREF(self);
    return pykelm_raise(status, nullptr);
  }
  return reinterpret_cast<PyObject*>(self);
}

void decompressor_dealloc(PyObject* object) {
  auto* self = reinterpret_cast<PushDecompressor*>(object);
  PyTypeObject* type = Py_TYPE(object);
  kelm_run_free(self->run);
  std::free(self->pending);
  Py_XDECREF(self->unused_data);
  if (self->lock != nullptr) PyThread_free_lock(self->lock);
  type->tp_free(object);
  Py_DECREF(type);
}

// Keeps the input the run has not taken: the pending block becomes exactly
// in's rest. False when the heap refuses.
bool decompressor_keep_rest(PushDecompressor* self, const kelm_in* in) {
  size_t rest = in->size - in->pos;
  if (rest == 0) {
    std::free(self->pending);
    self->pending = nullptr;
    self->pending_size = self->pending_pos = 0;
    return true;
  }
  const char* src = static_cast<const char*>(in->src);
  if (self->pending != nullptr && src >= self->pending && src < self->pending + self->pending_size) {
    self->pending_pos = static_cast<size_t>(src - self->pending) + in->pos;
    return true;
  }
  char* block = static_cast<char*>(std::malloc(rest));
  if (block == nullptr) return false;
  std::memcpy(block, static_cast<const char*>(in->src) + in->pos, rest);
  std::free(self->pending);
  self->pending = block;
  self->pending_size = rest;
  self->pending_pos = 0;
  return true;
}

// The input of this call: the pending rest followed by data (copied behind
// it), or data itself when nothing is pending.
bool decompressor_input(PushDecompressor* self, const Py_buffer* data, kelm_in* in) {
  size_t rest = self->pending_size - self->pending_pos;
  size_t size = static_cast<size_t>(data->len);
  if (rest == 0) {
    *in = kelm_in{data->buf, size, 0};
    return true;
  }
  if (size > 0) {
    char* block = static_cast<char*>(std::malloc(rest + size));
    if (block == nullptr) return false;
    std::memcpy(block, self->pending + self->pending_pos, rest);
    std::memcpy(block + rest, data->buf, size);
    std::free(self->pending);
    self->pending = block;
    self->pending_size = rest + size;
    self->pending_pos = 0;
  }
  *in = kelm_in{self->pending + self->pending_pos, self->pending_size - self->pending_pos, 0};
  return true;
}

PyObject* decompressor_fail(PushDecompressor* self, int status, const char* message) {
  self->failed = status;
  std::snprintf(self->message, sizeof self->message, "%s", message);
  return pykelm_raise(status, self->message);
}

// What the run has not taken once it has ended: the bytes after a plain
// stream that it did not read ahead.
int decompressor_end(PushDecompressor* self, const kelm_in* in) {
  PyObject* rest = PyBytes_FromStringAndSize(static_cast<const char*>(in->src) + in->pos,
                                             static_cast<Py_ssize_t>(in->size - in->pos));
  if (rest == nullptr) return -1;
  Py_SETREF(self->unused_data, rest);
  std::free(self->pending);
  self->pending = nullptr;
  self->pending_size = self->pending_pos = 0;
  self->eof = true;
  self->needs_input = false;
  return 0;
}

PyObject* decompressor_push(PushDecompressor* self, const Py_buffer* data, Py_ssize_t max_length) {
  if (self->failed != KELM_OK) return pykelm_raise(self->failed, self->message);
  if (self->eof) {
    PyErr_SetString(PyExc_EOFError, "Already at end of stream");
    return nullptr;
  }
  if (self->finishing && data->len > 0) return push_refuse_finished();
  kelm_in in;
  if (!decompressor_input(self, data, &in)) return PyErr_NoMemory();
  size_t max_out = max_length < 0 ? SIZE_MAX : static_cast<size_t>(max_length);
  kelm_end end = self->finishing ? KELM_FINISH : KELM_CONTINUE;
  PykelmSink sink;
  int status;
  Py_BEGIN_ALLOW_THREADS;
  // A first guess, doubled from as the output comes: a few times the input,
  // not past the call's bound nor 16 MiB.
  size_t first = in.size < (size_t(4) << 20) ? in.size * 4 + 64 : size_t(16) << 20;
  pykelm_sink_init(&sink, first < max_out ? first : max_out);
  status = push_into_sink(self->run, &in, &sink, end, max_out);
  Py_END_ALLOW_THREADS;
  if (status != KELM_OK && status != KELM_NEED_INPUT && status != KELM_NEED_OUTPUT) {
    pykelm_sink_free(&sink);
    return decompressor_fail(self, sink.failed ? KELM_OUT_OF_MEMORY : status, kelm_run_message(self->run));
  }
  if (status == KELM_OK && self->format == PYKELM_FORMAT_KLM &&
      kelm_run_trailer_outcome(self->run) == KELM_TRAILER_ABSENT) {
    pykelm_sink_free(&sink);
    return decompressor_fail(self, KELM_DAMAGED_INPUT, "No trailer: not .klm data, or truncated");
  }
  int kept = status == KELM_OK ? decompressor_end(self, &in) : decompressor_keep_rest(self, &in) ? 0 : -1;
  if (kept < 0) {
    pykelm_sink_free(&sink);
    return PyErr_Occurred() ? nullptr : PyErr_NoMemory();
  }
  if (status == KELM_NEED_INPUT) self->needs_input = true;
  if (status == KELM_NEED_OUTPUT) self->needs_input = false;
  return pykelm_sink_take(&sink);
}

PyObject* decompressor_decompress(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "max_length", nullptr};
  auto* self = reinterpret_cast<PushDecompressor*>(object);
  Py_buffer data;
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "y*|n:decompress", const_cast<char**>(keywords), &data,
                                   &max_length)) {
    return nullptr;
  }
  push_lock(self->lock);
  PyObject* result = decompressor_push(self, &data, max_length);
  PyThread_release_lock(self->lock);
  PyBuffer_Release(&data);
  return result;
}

PyObject* decompressor_flush(PyObject* object, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"max_length", nullptr};
  auto* self = reinterpret_cast<PushDecompressor*>(object);
  Py_ssize_t max_length = -1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|n:flush", const_cast<char**>(keywords), &max_length)) {
    return nullptr;
  }
  push_lock(self->lock);
  PyObject* result = nullptr;
  if (self->eof && self->failed == KELM_OK) {
    result = PyBytes_FromStringAndSize(nullptr, 0);
  } else {
    self->finishing = true;
    Py_buffer nothing{};
    nothing.buf = nullptr;
    nothing.len = 0;
    result = decompressor_push(self, &nothing, max_length);
  }
  PyThread_release_lock(self->lock);
  return result;
}

PyObject* decompressor_get_eof(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<PushDecompressor*>(object)->eof);
}

PyObject* decompressor_get_needs_input(PyObject* object, void*) {
  return PyBool_FromLong(reinterpret_cast<PushDecompressor*>(object)->needs_input);
}

PyObject* decompressor_get_unused_data(PyObject* object, void*) {
  return Py_NewRef(reinterpret_cast<PushDecompressor*>(object)->unused_data);
}

PyMethodDef decompressor_methods[] = {
    {"decompress", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompressor_decompress)),
     METH_VARARGS | METH_KEYWORDS,
     "decompress(data, max_length=-1) -> bytes\n\n"
     "Takes data and returns the bytes restored so far, at most max_length of them (-1: all there are).\n"
     "Input that waits for room is kept and used first by the next call, which may give b''."},
    {"flush", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decompressor_flush)),
     METH_VARARGS | METH_KEYWORDS,
     "flush(max_length=-1) -> bytes\n\n"
     "Says the input has ended and returns the rest of the restored data (at most max_length bytes: call\n"
     "again until eof). The trailers are checked here: a damaged or cut member raises."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef decompressor_getset[] = {
    {"eof", decompressor_get_eof, nullptr, "True once the restored data has ended and been given out.", nullptr},
    {"needs_input", decompressor_get_needs_input, nullptr,
     "False when restored bytes wait for room (call again with b'' or flush()), True when the run wants input.",
     nullptr},
    {"unused_data", decompressor_get_unused_data, nullptr,
     "After the end, the input the run did not take: b'', as the run takes all it is given (a .klm file's\n"
     "members fill it; the bytes after a plain stream are taken and ignored).",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decompressor_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(decompressor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(decompressor_dealloc)},
    {Py_tp_methods, decompressor_methods},
    {Py_tp_getset, decompressor_getset},
    {Py_tp_doc,
     const_cast<char*>("KelmDecompressor(format=FORMAT_KLM, max_output=None)\n\n"
                       "Restores data given in pieces. The end of the input is told by flush(), as the last "
                       "16 bytes\nmay be a trailer; max_output limits the whole output (KelmOutputLimitError).\n"
                       "The object holds no restored byte back: what is not given out is input, the caller's\n"
                       "pieces not yet taken and the run's own block of about 200 KB.")},
    {0, nullptr},
};

PyType_Spec decompressor_spec = {"kelm.KelmDecompressor", sizeof(PushDecompressor), 0, Py_TPFLAGS_DEFAULT,
                                 decompressor_slots};

int push_add_type(PyObject* module, PyType_Spec* spec) {
  PyObject* type = PyType_FromSpec(spec);
  if (type == nullptr) return -1;
  int result = PyModule_AddObjectRef(module, spec->name + sizeof("kelm.") - 1, type);
  Py_DECREF(type);
  return result;
}

}  // namespace

int pykelm_push_add_types(PyObject* module) {
  if (push_add_type(module, &compressor_spec) < 0) return -1;
  return push_add_type(module, &decompressor_spec);
}
