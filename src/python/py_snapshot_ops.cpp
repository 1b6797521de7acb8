/*
 * Python SnapshotOps class (sandbox.snapshot). capture calls the held Sandbox's _capture_snapshot
 * by name, checks the result's type and returns a new Snapshot copied from it. fork returns
 * whatever the Sandbox's fork returns, and calling the object itself runs capture through the
 * tp_call slot.
 */
#include "python/py_snapshot_ops.h"

#include "python/facade_call.h"
#include "python/py_snapshot.h"

namespace quorrel::python {

namespace {

constexpr char kDoc[] = "快照子模块（sandbox.snapshot）。\n\n聚合快照操作 API，通过代理模式调用 PySandbox 的已有方法。";

constexpr char kCaptureDoc[] = "capture($self)\n--\n\n捕获当前沙箱状态的快照。";
constexpr char kForkDoc[] = "fork($self)\n--\n\n基于当前实例派生一个独立沙箱。";
constexpr char kCallDoc[] = "__call__($self)\n--\n\n";

PyObject* capture(Object<PySnapshotOps>& self) {
  PyRef result = call_method(self.state().sandbox.get(), "_capture_snapshot", {});
  if (!result) return nullptr;
  // A new snapshot with the content of the one the forwarded call returned.
  auto* snapshot = instance_of<PySnapshot>(result.get());
  if (snapshot == nullptr) {
    raise_conversion_error(result.get(), "Snapshot");
    return nullptr;
  }
  return new_instance(PySnapshot(snapshot->state()));
}

PyObject* fork(Object<PySnapshotOps>& self) {
  // release hands the result's reference to the caller; a null result leaves the forwarded call's
  // exception set.
  return call_method(self.state().sandbox.get(), "fork", {}).release();
}

PyMethodDef kMethods[] = {
    method<&capture, kCaptureDoc>(),
    method<&fork, kForkDoc>(),
    {},
};

PyType_Slot kSlots[] = {
    {Py_tp_methods, kMethods},
    {Py_tp_call, reinterpret_cast<void*>(call_slot<&capture, kCallDoc>())},
    {0, nullptr},
};

}  // namespace

const ClassSpec PySnapshotOps::kSpec{
    .name = "SnapshotOps",
    .doc = kDoc,
    .slots = kSlots,
};

}  // namespace quorrel::python
