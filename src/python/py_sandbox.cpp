/*
 * Python Sandbox class. The constructor turns keyword options into an SDK Config and creates the
 * SDK sandbox, and close and __exit__ end its life. The fs, process, network and snapshot
 * properties return facade objects that hold this object. The method table also includes entries
 * built in the execution, file and microVM-only files. The only state is the optional SDK sandbox,
 * which is never refilled once emptied, and open() is the gate other methods use to turn a closed
 * object into RuntimeError.
 */
#include "python/py_sandbox.h"

#include <optional>
#include <string>
#include <vector>

#include "python/exceptions.h"
#include "python/isolation_name.h"
#include "python/py_file_system.h"
#include "python/py_network.h"
#include "python/py_process.h"
#include "python/py_snapshot_ops.h"

namespace quorrel::python {

// Returns a pointer into the optional; it stays valid only while nothing closes this object.
sdk::Sandbox* PySandbox::open() {
  if (!sdk) {
    raise(PyExc_RuntimeError, "Sandbox has been closed");
    return nullptr;
  }
  return &*sdk;
}

namespace {

constexpr char kDoc[] =
    "Sandbox(*, isolation=None, allowed_http_domains=None)\n--\n\n"
    "A secure sandbox for executing commands.\n\n"
    "Use it as a context manager so that it is closed at the end of the block:\n\n"
    "    with Sandbox(isolation=\"os\") as sb:\n"
    "        result = sb.execute(\"echo hello\", timeout=5.0)\n"
    "        print(result.stdout)\n\n"
    "# Arguments\n\n"
    "* `isolation` - \"auto\" (default), \"os\", \"wasm\" or \"microvm\".\n"
    "* `allowed_http_domains` - Host names that HTTPS requests may reach; a\n"
    "  pattern \"*.example.com\" matches every subdomain of example.com.";

constexpr char kIsReadyDoc[] =
    "is_ready($self)\n--\n\n"
    "Whether the sandbox's back end exists and is ready for commands.\n\n"
    "Never raises and never creates a back end: False for a closed sandbox\n"
    "and for one whose back end has not been created yet.";
constexpr char kCloseDoc[] =
    "close($self)\n--\n\n"
    "Close the sandbox and destroy its back end. Closing twice does nothing.\n\n"
    "# Raises\n\n"
    "* `SandboxError` - If destroying the back end fails (the sandbox is closed anyway).";
constexpr char kEnterDoc[] = "__enter__($self)\n--\n\nReturn the sandbox itself.";
constexpr char kExitDoc[] =
    "__exit__($self, _exc_type, _exc, _traceback)\n--\n\n"
    "Close the sandbox; an exception that ended the block propagates.";

PyObject* construct(PyTypeObject* type, std::optional<std::string> isolation,
                    std::optional<std::vector<std::string>> allowed_http_domains) {
  auto builder = sdk::Config::builder();
  // Set before the option is read, so an omitted isolation means Auto.
  builder.isolation(sdk::IsolationLevel::Auto);
  if (isolation) {
    // The lookup and the error message both use the normalised spelling, so the message may differ
    // from what the caller typed.
    const std::string normalised = normalise_isolation_name(*isolation);
    const auto level = isolation_level_named(normalised);
    if (!level) {
      return raise(PyExc_ValueError,
                   "unknown isolation value: " + normalised + ". Valid values: auto, os, wasm, microvm");
    }
    builder.isolation(*level);
  }
  // Only a given list reaches the builder; None leaves the builder's own setting.
  if (allowed_http_domains) builder.allowed_http_domains(std::move(*allowed_http_domains));
  auto sandbox = sdk::Sandbox::create(builder.build());
  if (!sandbox) return map_sdk_error(sandbox.error());
  return new_instance(type, PySandbox{std::move(*sandbox)});
}

PyObject* is_ready(Object<PySandbox>& self) {
  auto& sdk = self.state().sdk;
  return to_python(sdk.has_value() && sdk->backend_is_ready());
}

PyObject* close(Object<PySandbox>& self) {
  auto& held = self.state().sdk;
  if (!held) Py_RETURN_NONE;
  // The SDK sandbox is moved out and the optional reset before the back end is destroyed. The
  // object therefore reads as closed even when destruction fails, and a second close returns at
  // the check above.
  sdk::Sandbox sandbox = std::move(*held);
  held.reset();
  // A back end that was never created leaves nothing to destroy, and close then just returns None.
  auto inner = sandbox.take_inner();
  if (inner) {
    if (auto r = sdk::Sandbox::destroy_backend_inner(std::move(*inner)); !r) return map_sdk_error(r.error());
  }
  Py_RETURN_NONE;
}

PyObject* enter(Object<PySandbox>& self) { return Py_NewRef(self.py()); }

// Unlike close, this hands the whole SDK sandbox to Sandbox::destroy. The three exception
// arguments are ignored, and returning False lets an exception from the block propagate.
PyObject* exit(Object<PySandbox>& self, PyObject*, PyObject*, PyObject*) {
  auto& held = self.state().sdk;
  if (held) {
    sdk::Sandbox sandbox = std::move(*held);
    held.reset();
    if (auto r = sdk::Sandbox::destroy(std::move(sandbox)); !r) return map_sdk_error(r.error());
  }
  Py_RETURN_FALSE;
}

// Each property access builds a new facade object holding this Sandbox through a PyRef.
PyObject* fs(Object<PySandbox>& self) { return new_instance(PyFileSystem{{PyRef::borrow(self.py())}}); }

PyObject* process(Object<PySandbox>& self) { return new_instance(PyProcess{{PyRef::borrow(self.py())}}); }

PyObject* network(Object<PySandbox>& self) { return new_instance(PyNetwork{{PyRef::borrow(self.py())}}); }

PyObject* snapshot(Object<PySandbox>& self) { return new_instance(PySnapshotOps{{PyRef::borrow(self.py())}}); }

PyMethodDef kMethods[] = {
    sandbox_execute_method(),
    sandbox_execute_code_method(),
    sandbox_stream_execute_method(),
    sandbox_wait_ready_method(),
    reading_method<&is_ready, kIsReadyDoc>(),
    method<&close, kCloseDoc>(),
    method<&enter, kEnterDoc>(),
    method<&exit, kExitDoc, Any, Any, Any>(),
    sandbox_read_file_method(),
    sandbox_write_file_method(),
    sandbox_list_dir_method(),
    sandbox_stat_method(),
    sandbox_file_exists_method(),
    sandbox_remove_file_method(),
    sandbox_rename_method(),
    sandbox_capture_snapshot_method(),
    sandbox_fork_method(),
    sandbox_from_snapshot_method(),
    sandbox_http_request_method(),
    {},
};

PyGetSetDef kProperties[] = {
    property<&fs>("fs", "返回文件系统子模块。"),
    property<&process>("process", "返回进程子模块。"),
    property<&network>("network", "返回网络子模块。"),
    property<&snapshot>("snapshot", "返回快照子模块。"),
    {},
};

PyType_Slot kSlots[] = {{Py_tp_methods, kMethods}, {Py_tp_getset, kProperties}, {0, nullptr}};

}  // namespace

// unsendable ties instances to the creating thread; subclassable is what lets fork and
// from_snapshot yield instances of a subclass.
const ClassSpec PySandbox::kSpec{
    .name = "Sandbox",
    .doc = kDoc,
    .unsendable = true,
    .subclassable = true,
    .slots = kSlots,
    .constructor = constructor<&construct, kDoc, Optional<Text>, Optional<TextList>>(),
};

}  // namespace quorrel::python
