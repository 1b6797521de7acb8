/*
 * Builds the quorrel extension module. It registers each class type and the four exception types
 * both as module attributes and in __all__, then installs the signal check. init_quorrel_module
 * runs init_once inside the C++ exception barrier. init_once builds the module at most once,
 * returns the cached module on later imports and refuses any interpreter other than the first.
 */
#include "python/module.h"

#include <cstdint>

#include "python/exceptions.h"
#include "python/py_class.h"
#include "python/py_dir_entry.h"
#include "python/py_execute_result.h"
#include "python/py_file_stat.h"
#include "python/py_file_system.h"
#include "python/py_http_response.h"
#include "python/py_network.h"
#include "python/py_process.h"
#include "python/py_ref.h"
#include "python/py_sandbox.h"
#include "python/py_snapshot.h"
#include "python/py_snapshot_ops.h"
#include "python/py_stream_event.h"
#include "python/py_stream_iterator.h"
#include "python/signal_check.h"

namespace quorrel::python {

namespace {

// m_size 0 and no method table: the module keeps no per-module state, and everything it offers is
// attached as an attribute.
PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "quorrel",  // m_name
    "",         // m_doc
    0,          // m_size
    nullptr,    // m_methods
    nullptr,    // m_slots
    nullptr,    // m_traverse
    nullptr,    // m_clear
    nullptr,    // m_free
};

// Adds `value` under `name` and appends the name to __all__.
bool add_public(PyObject* module, PyObject* all, const char* name, PyObject* value) {
  // PyModule_AddObjectRef adds its own reference, so the caller keeps the one it holds.
  if (PyModule_AddObjectRef(module, name, value) < 0) return false;
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  // The name joins __all__ only after the attribute was added.
  return text && PyList_Append(all, text.get()) == 0;
}

template <class T>
bool add_class(PyObject* module, PyObject* all) {
  // The attribute name is the bare name from ClassSpec, such as "Sandbox".
  return add_public(module, all, T::kSpec.name, reinterpret_cast<PyObject*>(type_object<T>()));
}

PyObject* build_module() {
  PyRef module = PyRef::steal(PyModule_Create(&module_definition));
  if (!module) return nullptr;
  PyRef all = PyRef::steal(PyList_New(0));
  // __all__ is attached while still empty. Appends to the same list object are visible through the
  // module.
  if (!all || PyModule_AddObjectRef(module.get(), "__all__", all.get()) < 0) return nullptr;
  PyObject* m = module.get();
  PyObject* a = all.get();
  // The && chain stops at the first failure, and the pending exception is left for the importer.
  const bool ok = add_class<PySandbox>(m, a) && add_class<PySnapshot>(m, a) && add_class<PyExecuteResult>(m, a) &&
                  add_class<PyHttpResponse>(m, a) && add_class<PyDirEntry>(m, a) && add_class<PyFileStat>(m, a) &&
                  add_class<PyStreamEvent>(m, a) && add_class<PyStreamIterator>(m, a) &&
                  add_class<PyFileSystem>(m, a) && add_class<PyProcess>(m, a) && add_class<PySnapshotOps>(m, a) &&
                  add_class<PyNetwork>(m, a) && add_public(m, a, "SandboxError", sandbox_error_type()) &&
                  add_public(m, a, "SandboxProcessError", sandbox_process_error_type()) &&
                  add_public(m, a, "SandboxHttpError", sandbox_http_error_type()) &&
                  add_public(m, a, "SandboxLifecycleError", sandbox_lifecycle_error_type());
  if (!ok) return nullptr;
  return module.release();
}

PyObject* init_once() {
  // Both statics are only touched with the interpreter lock held.
  static std::int64_t first_interpreter = -1;
  static PyObject* cached = nullptr;

  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  // A negative ID means the lookup failed.
  if (current < 0) return nullptr;
  if (first_interpreter == -1) {
    first_interpreter = current;
  } else if (first_interpreter != current) {
    PyErr_SetString(PyExc_ImportError, "quorrel does not support loading in subinterpreters");
    return nullptr;
  }
  if (cached == nullptr) {
    // If building fails, cached stays null so a later import tries again. The signal check is
    // installed only after a successful build.
    cached = build_module();  // stays alive for the life of the process
    if (cached != nullptr) install_signal_check();
  }
  // Each caller gets its own new reference, while the cache keeps its reference.
  return cached ? Py_NewRef(cached) : nullptr;
}

}  // namespace

PyObject* init_quorrel_module() {
  return detail::guarded<PyObject*>(nullptr, [] { return init_once(); });
}

}  // namespace quorrel::python
