/*
 * Python Snapshot class around core::SandboxSnapshot, which holds either encoded bytes in memory
 * or a reference to a snapshot file. from_bytes and from_file are the two ways to build one from
 * Python. to_bytes and size first check which form is held and take the cheap path for bytes. Core
 * errors about snapshot data go through sdk::map_snapshot_bytes_error before map_sdk_error turns
 * them into Python exceptions.
 */
#include "python/py_snapshot.h"

#include <string>

#include "python/conversions.h"
#include "python/exceptions.h"
#include "sdk/error.h"
#include "sdk/sandbox.h"

namespace quorrel::python {

namespace {

constexpr char kDoc[] =
    "An immutable sandbox snapshot that can be serialized and restored.\n\n"
    "Snapshots capture the complete sandbox state and can be used to create\n"
    "new sandbox instances via `Sandbox.from_snapshot()` or saved to disk\n"
    "for later restoration.";

constexpr char kFromBytesDoc[] =
    "from_bytes($cls, data)\n--\n\n"
    "Reconstruct a snapshot from its serialized byte representation.\n\n"
    "# Arguments\n\n"
    "* `data` - Raw bytes previously obtained via `to_bytes()`.\n\n"
    "# Returns\n\n"
    "A restored `Snapshot` instance.";

constexpr char kFromFileDoc[] =
    "from_file($cls, path)\n--\n\n"
    "从文件化快照创建 Snapshot 实例。\n\n"
    "直接从磁盘文件路径构造快照引用，无需将整个文件读入内存。\n"
    "适用于之前通过 `to_bytes()` 保存到磁盘的大快照文件。\n\n"
    "# Arguments\n\n"
    "* `path` - 快照文件的磁盘路径（如之前 `to_bytes()` 保存的 `.bin` 文件）。\n\n"
    "# Returns\n\n"
    "A restored `Snapshot` instance.\n\n"
    "# Raises\n\n"
    "* `FileNotFoundError` - If the file does not exist.\n"
    "* `SandboxError` - If the snapshot file is invalid.";

constexpr char kToBytesDoc[] =
    "to_bytes($self)\n--\n\n"
    "Serialize the snapshot to raw bytes.\n\n"
    "# Returns\n\n"
    "The snapshot data as a bytes object.";

PyObject* from_bytes(PyTypeObject*, std::string data) {
  // Empty input is refused here as an execution_failed error, mapped the same way as other
  // snapshot-byte errors; this function wraps any other data without checking it.
  if (data.empty()) {
    return map_sdk_error(
        sdk::map_snapshot_bytes_error(core::SandboxError::execution_failed("snapshot data must not be empty")));
  }
  return new_instance(PySnapshot{core::SandboxSnapshot::from_bytes(std::move(data))});
}

PyObject* from_file(PyTypeObject*, std::string path) {
  // Only the file's metadata is looked at; the path is kept as given.
  auto snapshot = core::SandboxSnapshot::from_file(path);
  // An error from looking at the file is raised here, when the Snapshot is built.
  if (!snapshot) return map_sdk_error(sdk::map_snapshot_bytes_error(std::move(snapshot.error())));
  return new_instance(PySnapshot{std::move(*snapshot)});
}

PyObject* to_bytes(Object<PySnapshot>& self) {
  const core::SandboxSnapshot& snapshot = self.state().snapshot;
  // An in-memory snapshot returns a copy of its stored data without encoding anything.
  if (const auto* bytes = snapshot.bytes()) return to_python(Bytes{bytes->data});
  // A file snapshot is read, checked and encoded again on every call.
  auto encoded = sdk::Sandbox::snapshot_to_bytes(snapshot);
  if (!encoded) return map_sdk_error(encoded.error());
  return to_python(Bytes{std::move(*encoded)});
}

PyObject* size(Object<PySnapshot>& self) {
  const core::SandboxSnapshot& snapshot = self.state().snapshot;
  // Neither path reads snapshot data: bytes report their length, and any other snapshot is a file
  // one whose recorded size is returned.
  if (const auto* bytes = snapshot.bytes()) return to_python(static_cast<std::uint64_t>(bytes->data.size()));
  return to_python(snapshot.file()->size);
}

PyMethodDef kMethods[] = {
    class_method<&from_bytes, kFromBytesDoc, BytesOnly>(),
    class_method<&from_file, kFromFileDoc, Text>(),
    reading_method<&to_bytes, kToBytesDoc>(),
    {},
};

PyGetSetDef kProperties[] = {
    property<&size>("size", "Returns the size of the snapshot data in bytes."),
    {},
};

PyType_Slot kSlots[] = {{Py_tp_methods, kMethods}, {Py_tp_getset, kProperties}, {0, nullptr}};

}  // namespace

const ClassSpec PySnapshot::kSpec{
    .name = "Snapshot",
    .doc = kDoc,
    .slots = kSlots,
};

}  // namespace quorrel::python
