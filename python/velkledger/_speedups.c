/* The record calls of velkledger.Database in C: db[key], db[key] = data,
 * del db[key], db.get() and `in`, straight to the C API with the GIL released
 * around each call, without ctypes' conversions. The rest of the class, and
 * every failure's exception, is Python's (velkledger/__init__.py); without
 * this extension the same calls go through ctypes. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include "velkledger_c.h"

typedef struct {
  PyObject_HEAD
  velkledger* db;
  uint32_t data_size;
  PyObject* evict_error; /* set by the eviction callback, raised by the write */
} Records;

/* The key as a number, or -1 with an exception. A plain int in range and 8
 * bytes are converted here; anything else goes to the Python rule (_key_of),
 * which takes the other forms and raises the right error for the rest. */
static int key_of(PyObject* self, PyObject* key, uint64_t* out) {
  if (PyLong_CheckExact(key)) {
    const unsigned long long value = PyLong_AsUnsignedLongLong(key);
    if (!(value == (unsigned long long)-1 && PyErr_Occurred())) {
      *out = value;
      return 0;
    }
    PyErr_Clear();
  }
  if (PyBytes_CheckExact(key) && PyBytes_GET_SIZE(key) == 8) {
    const unsigned char* b = (const unsigned char*)PyBytes_AS_STRING(key);
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | b[i];  /* little-endian */
    *out = value;
    return 0;
  }
  PyObject* number = PyObject_CallMethod(self, "_key_of", "O", key);
  if (number == NULL) return -1;
  *out = PyLong_AsUnsignedLongLong(number);
  Py_DECREF(number);
  return PyErr_Occurred() ? -1 : 0;
}

/* Raises the exception of a failed call (Database._fail); returns NULL. */
static PyObject* fail(PyObject* self, tERROR code, const char* what) {
  PyObject* r = PyObject_CallMethod(self, "_fail", "is", (int)code, what);
  Py_XDECREF(r);
  return NULL;
}

/* The record, a new bytes object; NULL with `*code` errRECORD_NOT_FOUND (no
 * exception) or with an exception. */
static PyObject* read_record(PyObject* self, PyObject* key, tERROR* code) {
  Records* r = (Records*)self;
  uint64_t k = 0;
  *code = errOK;
  if (key_of(self, key, &k) < 0) return NULL;
  PyObject* out = PyBytes_FromStringAndSize(NULL, r->data_size);
  if (out == NULL) return NULL;
  velkledger* db = r->db;
  const uint32_t size = r->data_size;
  char* data = PyBytes_AS_STRING(out);
  tERROR result;
  Py_BEGIN_ALLOW_THREADS
  result = velkledger_get(db, k, data, size);
  Py_END_ALLOW_THREADS
  if (result >= 0) return out;
  Py_DECREF(out);
  *code = result;
  if (result != errRECORD_NOT_FOUND) fail(self, result, "get");
  return NULL;
}

static PyObject* records_subscript(PyObject* self, PyObject* key) {
  tERROR code;
  PyObject* out = read_record(self, key, &code);
  if (out == NULL && code == errRECORD_NOT_FOUND) {
    PyObject* r = PyObject_CallMethod(self, "_missing", "Oi", key, (int)code);
    Py_XDECREF(r);
  }
  return out;
}

static PyObject* records_get(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 2) {
    PyErr_SetString(PyExc_TypeError, "get(key, default=None)");
    return NULL;
  }
  tERROR code;
  PyObject* out = read_record(self, args[0], &code);
  if (out == NULL && code == errRECORD_NOT_FOUND) {
    out = nargs == 2 ? args[1] : Py_None;
    Py_INCREF(out);
  }
  return out;
}

static int records_contains(PyObject* self, PyObject* key) {
  tERROR code;
  PyObject* out = read_record(self, key, &code);
  if (out != NULL) {
    Py_DECREF(out);
    return 1;
  }
  return code == errRECORD_NOT_FOUND ? 0 : -1;
}

static int records_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
  Records* r = (Records*)self;
  uint64_t k = 0;
  if (key_of(self, key, &k) < 0) return -1;
  velkledger* db = r->db;
  tERROR result;
  if (value == NULL) {
    Py_BEGIN_ALLOW_THREADS
    result = velkledger_delete(db, k);
    Py_END_ALLOW_THREADS
    if (result >= 0) return 0;
    if (result == errRECORD_NOT_FOUND) {
      PyObject* m = PyObject_CallMethod(self, "_missing", "Oi", key, (int)result);
      Py_XDECREF(m);
    } else {
      fail(self, result, "delete");
    }
    return -1;
  }
  PyObject* bytes = PyBytes_CheckExact(value) ? (Py_INCREF(value), value) : PyObject_Bytes(value);
  if (bytes == NULL) return -1;
  const Py_ssize_t length = PyBytes_GET_SIZE(bytes);
  if (length != (Py_ssize_t)r->data_size) {
    Py_DECREF(bytes);
    PyObject* m = PyObject_CallMethod(self, "_wrong_size", "n", length);
    Py_XDECREF(m);
    return -1;
  }
  const char* data = PyBytes_AS_STRING(bytes);
  const uint32_t size = r->data_size;
  Py_BEGIN_ALLOW_THREADS
  result = velkledger_put(db, k, data, size);
  Py_END_ALLOW_THREADS
  Py_DECREF(bytes);
  if (r->evict_error != NULL && r->evict_error != Py_None) {
    PyObject* error = r->evict_error;
    r->evict_error = NULL;
    PyErr_SetObject((PyObject*)Py_TYPE(error), error);
    Py_DECREF(error);
    return -1;
  }
  if (result >= 0) return 0;
  fail(self, result, "put");
  return -1;
}

/* _bind(handle, data_size): the C API object (an int, or None when closed)
 * and its record size. */
static PyObject* records_bind(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  Records* r = (Records*)self;
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "_bind(handle, data_size)");
    return NULL;
  }
  void* handle = args[0] == Py_None ? NULL : PyLong_AsVoidPtr(args[0]);
  if (PyErr_Occurred()) return NULL;
  const unsigned long size = PyLong_AsUnsignedLong(args[1]);
  if (PyErr_Occurred()) return NULL;
  r->db = handle;
  r->data_size = (uint32_t)size;
  Py_RETURN_NONE;
}

static void records_dealloc(PyObject* self) {
  Records* r = (Records*)self;
  PyObject_GC_UnTrack(self);
  Py_CLEAR(r->evict_error);
  Py_TYPE(self)->tp_free(self);
}

/* A static type: the heap subclass (Database) visits its type itself. */
static int records_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(((Records*)self)->evict_error);
  return 0;
}

static int records_clear(PyObject* self) {
  Py_CLEAR(((Records*)self)->evict_error);
  return 0;
}

static PyMethodDef records_methods[] = {
    {"get", (PyCFunction)(void (*)(void))records_get, METH_FASTCALL,
     "The record of `key`, or `default` when there is none."},
    {"_bind", (PyCFunction)(void (*)(void))records_bind, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

static PyMemberDef records_members[] = {
    {"_evict_error", T_OBJECT, offsetof(Records, evict_error), 0, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyMappingMethods records_mapping = {NULL, records_subscript, records_ass_subscript};
static PySequenceMethods records_sequence = {.sq_contains = records_contains};

static PyTypeObject RecordsType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "velkledger._speedups.Records",
    .tp_basicsize = sizeof(Records),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "The record calls of a database, in C.",
    .tp_new = PyType_GenericNew,
    .tp_dealloc = records_dealloc,
    .tp_traverse = records_traverse,
    .tp_clear = records_clear,
    .tp_methods = records_methods,
    .tp_members = records_members,
    .tp_as_mapping = &records_mapping,
    .tp_as_sequence = &records_sequence,
};

static struct PyModuleDef speedups_module = {
    PyModuleDef_HEAD_INIT,
    .m_name = "_speedups",
    .m_doc = "The record calls of velkledger.Database, in C.",
    .m_size = -1,
};

PyMODINIT_FUNC PyInit__speedups(void) {
  if (PyType_Ready(&RecordsType) < 0) return NULL;
  PyObject* module = PyModule_Create(&speedups_module);
  if (module == NULL) return NULL;
  Py_INCREF(&RecordsType);
  if (PyModule_AddObject(module, "Records", (PyObject*)&RecordsType) < 0) {
    Py_DECREF(&RecordsType);
    Py_DECREF(module);
    return NULL;
  }
  return module;
}
