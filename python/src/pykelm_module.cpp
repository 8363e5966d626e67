// kelm._kelm module - the module object: its exception classes, the statuses
// and formats as constants, the versions, and the mapping of a failed status
// to the exception a Python caller catches.
#include "pykelm.h"

#include <cstring>

PykelmErrors pykelm_errors;

namespace {

PyObject* module_error_class(int status) {
  switch (status) {
    case KELM_DAMAGED_INPUT:
      return pykelm_errors.damaged;
    case KELM_LENGTH_MISMATCH:
    case KELM_CHECKSUM_MISMATCH:
      return pykelm_errors.check;
    case KELM_OUTPUT_LIMIT:
      return pykelm_errors.limit;
    case KELM_OUT_OF_MEMORY:
      return pykelm_errors.memory;
    default:
      return pykelm_errors.base;
  }
}

// Made with a tuple of bases so that KelmMemoryError is caught by `except
// MemoryError` too, and KelmCheckError by `except KelmDamagedError`.
PyObject* module_new_error(PyObject* module, const char* name, const char* doc, PyObject* base, PyObject* second) {
  PyObject* bases = second != nullptr ? PyTuple_Pack(2, base, second) : PyTuple_Pack(1, base);
  if (bases == nullptr) return nullptr;
  PyObject* type = PyErr_NewExceptionWithDoc(name, doc, bases, nullptr);
  Py_DECREF(bases);
  if (type == nullptr) return nullptr;
  const char* short_name = name + sizeof("kelm.") - 1;
  if (PyModule_AddObjectRef(module, short_name, type) < 0) {
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

int module_add_errors(PyObject* module) {
  pykelm_errors.base = module_new_error(
      module, "kelm.KelmError",
      "A coding failed. `status` is the library's status (a kelm.Status value) and the message its exact cause.",
      PyExc_Exception, nullptr);
  if (pykelm_errors.base == nullptr) return -1;
  pykelm_errors.damaged = module_new_error(
      module, "kelm.KelmDamagedError",
      "The compressed input is damaged or truncated, or is no .klm data: the compressor never writes it.",
      pykelm_errors.base, nullptr);
  if (pykelm_errors.damaged == nullptr) return -1;
  pykelm_errors.check = module_new_error(
      module, "kelm.KelmCheckError",
      "A member restored to another length or checksum than its trailer gives (status LENGTH_MISMATCH or "
      "CHECKSUM_MISMATCH).",
      pykelm_errors.damaged, nullptr);
  if (pykelm_errors.check == nullptr) return -1;
  pykelm_errors.limit = module_new_error(module, "kelm.KelmOutputLimitError",
                                         "The restored data would pass the caller's limit.", pykelm_errors.base,
                                         nullptr);
  if (pykelm_errors.limit == nullptr) return -1;
  pykelm_errors.memory = module_new_error(module, "kelm.KelmMemoryError",
                                          "The heap refused the tables or a block of the coding.",
                                          pykelm_errors.base, PyExc_MemoryError);
  return pykelm_errors.memory == nullptr ? -1 : 0;
}

struct ModuleConstant {
  const char* name;
  long value;
};

const ModuleConstant MODULE_CONSTANTS[] = {
    {"FORMAT_KLM", PYKELM_FORMAT_KLM},
    {"FORMAT_RAW", PYKELM_FORMAT_RAW},
    {"TRAILER_SIZE", KELM_TRAILER_SIZE},
    {"BLOCK_SIZE_DEFAULT", static_cast<long>(PYKELM_BLOCK_SIZE_DEFAULT)},
    {"BLOCK_SIZE_MAX", static_cast<long>(KELM_BLOCK_SIZE_MAX)},
    {"LIBRARY_VERSION_NUMBER", KELM_VERSION_NUMBER},
    {"STATUS_OK", KELM_OK},
    {"STATUS_DAMAGED_INPUT", KELM_DAMAGED_INPUT},
    {"STATUS_OUT_OF_MEMORY", KELM_OUT_OF_MEMORY},
    {"STATUS_INPUT_TOO_LARGE", KELM_INPUT_TOO_LARGE},
    {"STATUS_OUTPUT_LIMIT", KELM_OUTPUT_LIMIT},
    {"STATUS_READ_FAILED", KELM_READ_FAILED},
    {"STATUS_WRITE_FAILED", KELM_WRITE_FAILED},
    {"STATUS_BAD_ARGUMENT", KELM_BAD_ARGUMENT},
    {"STATUS_RUN_IN_USE", KELM_RUN_IN_USE},
    {"STATUS_LENGTH_MISMATCH", KELM_LENGTH_MISMATCH},
    {"STATUS_CHECKSUM_MISMATCH", KELM_CHECKSUM_MISMATCH},
    {"STATUS_CANCELLED", KELM_CANCELLED},
    {"STATUS_NEED_INPUT", KELM_NEED_INPUT},
    {"STATUS_NEED_OUTPUT", KELM_NEED_OUTPUT},
};

int module_exec(PyObject* module) {
  if (module_add_errors(module) < 0) return -1;
  for (const ModuleConstant& c : MODULE_CONSTANTS) {
    if (PyModule_AddIntConstant(module, c.name, c.value) < 0) return -1;
  }
  // The header's version is the one the module was built with; the call's
  // text is the linked library's, with its stage ("0.20.0 Beta").
  PyObject* version = PyUnicode_FromFormat("%d.%d.%d", KELM_VERSION_MAJOR, KELM_VERSION_MINOR, KELM_VERSION_PATCH);
  if (version == nullptr || PyModule_AddObject(module, "__version__", version) < 0) {
    Py_XDECREF(version);
    return -1;
  }
  if (PyModule_AddStringConstant(module, "LIBRARY_VERSION", kelm_version()) < 0) return -1;
  return pykelm_push_add_types(module);
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelm._kelm",
    "The compiled half of the kelm package: the library's calls with the interpreter lock released.",
    -1,
    pykelm_calls_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyObject* pykelm_raise(int status, const char* message) {
  if (message == nullptr || message[0] == '\0') message = kelm_status_message(status);
  PyObject* text = PyUnicode_DecodeUTF8(message, static_cast<Py_ssize_t>(strlen(message)), "replace");
  if (text == nullptr) return nullptr;
  PyObject* error = PyObject_CallOneArg(module_error_class(status), text);
  PyObject* value = PyLong_FromLong(status);
  if (error != nullptr && value != nullptr && PyObject_SetAttrString(error, "status", value) == 0 &&
      PyObject_SetAttrString(error, "message", text) == 0) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error)), error);
  }
  Py_XDECREF(value);
  Py_XDECREF(error);
  Py_DECREF(text);
  return nullptr;
}

int pykelm_check_format(int format) {
  if (format == PYKELM_FORMAT_KLM || format == PYKELM_FORMAT_RAW) return 0;
  PyErr_Format(PyExc_ValueError, "format must be FORMAT_KLM or FORMAT_RAW, not %d", format);
  return -1;
}

PyMODINIT_FUNC PyInit__kelm(void) {
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  if (module_exec(module) < 0) {
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
