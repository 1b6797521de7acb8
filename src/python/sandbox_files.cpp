// File methods of Sandbox. The SDK sandbox dispatches them: an OS-level
// sandbox shares the host's file system (sdk/host_files.h), a microVM runs
// them inside its guest.
#include <string>
#include <utility>

#include "python/conversions.h"
#include "python/exceptions.h"
#include "python/py_dir_entry.h"
#include "python/py_file_stat.h"
#include "python/py_ref.h"
#include "python/py_sandbox.h"

namespace quorrel::python {

namespace {

constexpr char kReadFileDoc[] =
    "read_file($self, path)\n--\n\n"
    "Read a file from inside the sandbox.\n\n"
    "# Arguments\n\n"
    "* `path` - Absolute path inside the sandbox filesystem.\n\n"
    "# Returns\n\n"
    "The file content as bytes.\n\n"
    "# Raises\n\n"
    "* `FileNotFoundError` - If the file does not exist.\n"
    "* `PermissionError` - If access is denied.\n"
    "* `SandboxError` - For other failures.";

constexpr char kWriteFileDoc[] =
    "write_file($self, path, data)\n--\n\n"
    "Write bytes to a file inside the sandbox.\n\n"
    "# Arguments\n\n"
    "* `path` - Absolute path inside the sandbox filesystem.\n"
    "* `data` - Raw bytes to write.\n\n"
    "# Returns\n\n"
    "None.\n\n"
    "# Raises\n\n"
    "* `SandboxError` - If the write fails.";

constexpr char kListDirDoc[] =
    "list_dir($self, path)\n--\n\n"
    "List directory entries inside the sandbox.\n\n"
    "# Arguments\n\n"
    "* `path` - Absolute path inside the sandbox filesystem.\n\n"
    "# Returns\n\n"
    "A list of `DirEntry` objects with name, file_type, size, and is_symlink.\n\n"
    "# Raises\n\n"
    "* `SandboxError` - If the directory cannot be listed.";

constexpr char kStatDoc[] = "stat($self, path)\n--\n\n返回文件元信息。";
constexpr char kFileExistsDoc[] = "file_exists($self, path)\n--\n\n检查指定路径的文件是否存在。";
constexpr char kRemoveFileDoc[] = "remove_file($self, path)\n--\n\n删除指定路径的文件或空目录。";
constexpr char kRenameDoc[] = "rename($self, from, to)\n--\n\n重命名/移动文件。";

// Closed check, then `op` on the SDK sandbox, which creates the back end
// when needed and dispatches to it. `op` returns the Python result.
template <class Op>
PyObject* on_sandbox(Object<PySandbox>& self, Op op) {
  // open() has already set RuntimeError when it returns null, so null is returned as is.
  sdk::Sandbox* sandbox = self.state().open();
  if (sandbox == nullptr) return nullptr;
  return op(*sandbox);
}

PyObject* read_file(Object<PySandbox>& self, std::string path) {
  // Each lambda runs before on_sandbox returns, so the lambdas capture their arguments by
  // reference.
  return on_sandbox(self, [&](sdk::Sandbox& sandbox) -> PyObject* {
    auto data = sandbox.read_file(path);
    if (!data) return map_sdk_error(data.error());
    return to_python(Bytes{std::move(*data)});
  });
}

PyObject* write_file(Object<PySandbox>& self, std::string path, std::string data) {
  return on_sandbox(self, [&](sdk::Sandbox& sandbox) -> PyObject* {
    // A write result carries no value; only its error is looked at.
    if (auto r = sandbox.write_file(path, data); !r) return map_sdk_error(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* list_dir(Object<PySandbox>& self, std::string path) {
  return on_sandbox(self, [&](sdk::Sandbox& sandbox) -> PyObject* {
    auto entries = sandbox.list_dir(path);
    if (!entries) return map_sdk_error(entries.error());
    // Entries become DirEntry objects one at a time and are appended to a new list. PyRef owns the
    // list and each item, so an early return on failure releases what was built.
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return nullptr;
    for (auto& e : *entries) {
      PyRef item = PyRef::steal(new_instance(PyDirEntry{
          .name = std::move(e.name), .file_type = std::move(e.file_type), .size = e.size, .is_symlink = e.is_symlink}));
      // PyList_Append adds its own reference, so item's reference is dropped at the end of each
      // iteration either way.
      if (!item || PyList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

PyObject* stat(Object<PySandbox>& self, std::string path) {
  return on_sandbox(self, [&](sdk::Sandbox& sandbox) -> PyObject* {
    auto st = sandbox.stat(path);
    if (!st) return map_sdk_error(st.error());
    // path is the argument as the caller gave it, not a value returned by the SDK.
    return new_instance(PyFileStat{.path = path,
                                   .is_dir = st->is_dir,
                                   .is_file = st->is_file,
                                   .size = st->size,
                                   .mode = st->mode,
                                   .modified_ms = st->modified_ms});
  });
}

PyObject* file_exists(Object<PySandbox>& self, std::string path) {
  return on_sandbox(self, [&](sdk::Sandbox& sandbox) -> PyObject* {
    auto exists = sandbox.file_exists(path);
    if (!exists) return map_sdk_error(exists.error());
    // A failed check raises; otherwise the SDK's answer becomes a Python bool.
    return to_python(*exists);
  });
}

PyObject* remove_file(Object<PySandbox>& self, std::string path) {
  return on_sandbox(self, [&](sdk::Sandbox& sandbox) -> PyObject* {
    if (auto r = sandbox.remove_file(path); !r) return map_sdk_error(r.error());
    Py_RETURN_NONE;
  });
}

PyObject* rename(Object<PySandbox>& self, std::string from, std::string to) {
  return on_sandbox(self, [&](sdk::Sandbox& sandbox) -> PyObject* {
    if (auto r = sandbox.rename(from, to); !r) return map_sdk_error(r.error());
    Py_RETURN_NONE;
  });
}

}  // namespace

// Each exported function builds a PyMethodDef that py_sandbox.cpp places in the Sandbox method
// table. The converter list after the doc gives, in order, how each Python argument becomes the
// C++ parameter.
PyMethodDef sandbox_read_file_method() { return method<&read_file, kReadFileDoc, Text>(); }
// BytesOrText lets write_file take str as well as bytes for data.
PyMethodDef sandbox_write_file_method() { return method<&write_file, kWriteFileDoc, Text, BytesOrText>(); }
PyMethodDef sandbox_list_dir_method() { return method<&list_dir, kListDirDoc, Text>(); }
PyMethodDef sandbox_stat_method() { return method<&stat, kStatDoc, Text>(); }
PyMethodDef sandbox_file_exists_method() { return method<&file_exists, kFileExistsDoc, Text>(); }
PyMethodDef sandbox_remove_file_method() { return method<&remove_file, kRemoveFileDoc, Text>(); }
PyMethodDef sandbox_rename_method() { return method<&rename, kRenameDoc, Text, Text>(); }

}  // namespace quorrel::python
