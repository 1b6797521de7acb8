// Sandbox methods that only a microVM back end can serve: snapshot capture,
// restore and fork, and host-side HTTPS requests. A sandbox configured for
// the OS level refuses them with the SDK's errors.
#include <map>
#include <optional>
#include <string>

#include "python/conversions.h"
#include "python/exceptions.h"
#include "python/py_http_response.h"
#include "python/py_sandbox.h"
#include "python/py_snapshot.h"

namespace quorrel::python {

namespace {

constexpr char kCaptureSnapshotDoc[] =
    "_capture_snapshot($self)\n--\n\n"
    "Capture a snapshot of the current sandbox state.\n\n"
    "# Returns\n\n"
    "A `Snapshot` that can be used to restore or fork sandboxes.\n\n"
    "# Raises\n\n"
    "* `SandboxError` - If snapshotting fails.";

constexpr char kForkDoc[] =
    "fork($self)\n--\n\n"
    "Create an independent sandbox that inherits the current state.\n\n"
    "Uses copy-on-write (CoW) for efficient memory sharing.\n\n"
    "# Returns\n\n"
    "A new `Sandbox` instance with a copy of the current state.\n\n"
    "# Raises\n\n"
    "* `SandboxError` - If forking fails.";

constexpr char kFromSnapshotDoc[] =
    "from_snapshot($cls, snapshot)\n--\n\n"
    "Create a new sandbox by restoring from a snapshot.\n\n"
    "# Arguments\n\n"
    "* `snapshot` - A previously captured `Snapshot`.\n\n"
    "# Returns\n\n"
    "A new `Sandbox` instance with the restored state.\n\n"
    "# Raises\n\n"
    "* `SandboxError` - If restoration fails.";

constexpr char kHttpRequestDoc[] =
    "http_request($self, method, url, headers=None, body=None)\n--\n\n"
    "Perform an HTTPS request through the host-side proxy.\n\n"
    "The request is subject to the domain whitelist configured at sandbox creation.\n\n"
    "# Arguments\n\n"
    "* `method` - HTTP method (`\"GET\"`, `\"POST\"`, etc.).\n"
    "* `url` - Full HTTPS URL.\n"
    "* `headers` - Optional request headers.\n"
    "* `body` - Optional request body as raw bytes.\n\n"
    "# Returns\n\n"
    "An `HttpResponse` with status, headers, and body.\n\n"
    "# Raises\n\n"
    "* `SandboxHttpError` - If the domain is not whitelisted or the request fails.\n"
    "* `ConnectionError` - If the connection cannot be established.";

PyObject* capture_snapshot(Object<PySandbox>& self) {
  // A closed sandbox raises RuntimeError through open() before any capture is tried.
  sdk::Sandbox* sandbox = self.state().open();
  if (sandbox == nullptr) return nullptr;
  auto snapshot = sandbox->capture_snapshot();
  if (!snapshot) return map_sdk_error(snapshot.error());
  // The SDK result is moved into the new Snapshot object.
  return new_instance(PySnapshot{std::move(*snapshot)});
}

// The new sandbox is of the class the call went through.
PyObject* fork(Object<PySandbox>& self) {
  sdk::Sandbox* sandbox = self.state().open();
  if (sandbox == nullptr) return nullptr;
  // The child SDK sandbox is owned by its new Python object, and this sandbox keeps its own.
  auto child = sandbox->fork();
  if (!child) return map_sdk_error(child.error());
  return new_instance(Py_TYPE(self.py()), PySandbox{std::move(*child)});
}

// A class method: it needs no existing sandbox, and cls comes from the call, so
// Subclass.from_snapshot builds a Subclass.
PyObject* from_snapshot(PyTypeObject* cls, Object<PySnapshot>* snapshot) {
  // The Snapshot is passed as an lvalue, not moved, so the Python Snapshot object stays usable
  // afterwards.
  auto restored = sdk::Sandbox::from_snapshot(snapshot->state().snapshot);
  if (!restored) return map_sdk_error(restored.error());
  return new_instance(cls, PySandbox{std::move(*restored)});
}

PyObject* http_request(Object<PySandbox>& self, std::string method, std::string url,
                       std::optional<std::map<std::string, std::string>> headers, std::optional<std::string> body) {
  // Method and url reach the SDK as the converters produced them; any whitelist check is the
  // SDK's.
  sdk::Sandbox* sandbox = self.state().open();
  if (sandbox == nullptr) return nullptr;
  // Missing headers become an empty map, while the body stays optional and is moved into the SDK
  // call.
  auto response = sandbox->http_request(method, url, headers.value_or(std::map<std::string, std::string>{}),
                                        std::move(body));
  if (!response) return map_sdk_error(response.error());
  // Headers and body are moved out of the SDK response, which is discarded after this.
  return new_instance(PyHttpResponse{.status = response->status,
                                     .headers = std::move(response->headers),
                                     .body = Bytes{std::move(response->body)}});
}

}  // namespace

PyMethodDef sandbox_capture_snapshot_method() { return method<&capture_snapshot, kCaptureSnapshotDoc>(); }
PyMethodDef sandbox_fork_method() { return method<&fork, kForkDoc>(); }
PyMethodDef sandbox_from_snapshot_method() {
  // from_snapshot dereferences the pointer it receives without a null check and relies on the
  // InstanceOf<PySnapshot> converter to supply a Snapshot.
  return class_method<&from_snapshot, kFromSnapshotDoc, InstanceOf<PySnapshot>>();
}
PyMethodDef sandbox_http_request_method() {
  // These are the same converters as the network facade's request, so both entry points accept the
  // same arguments.
  return method<&http_request, kHttpRequestDoc, Text, Text, Optional<TextDict>, Optional<ByteSequence>>();
}

}  // namespace quorrel::python
