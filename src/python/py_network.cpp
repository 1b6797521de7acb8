/*
 * Python Network class (sandbox.network). Its one method, request, converts its arguments and
 * calls http_request by name on the Sandbox held in FacadeState. It then checks that the result is
 * an HttpResponse and returns a new HttpResponse copied from it. Because the call goes by name, a
 * Sandbox subclass that overrides http_request is what request reaches.
 */
#include "python/py_network.h"

#include <map>
#include <optional>
#include <string>

#include "python/facade_call.h"
#include "python/py_http_response.h"

namespace quorrel::python {

namespace {

constexpr char kDoc[] = "网络子模块（sandbox.network）。";

constexpr char kRequestDoc[] =
    "request($self, method, url, headers=None, body=None)\n--\n\n发起 HTTPS 请求（通过 host 代理）。";

PyObject* request(Object<PyNetwork>& self, std::string method, std::string url,
                  std::optional<std::map<std::string, std::string>> headers, std::optional<std::string> body) {
  // A missing body goes on as None and a given one as bytes, matching http_request's own optional
  // body argument.
  PyObject* body_arg = body ? to_python(Bytes{std::move(*body)}) : Py_NewRef(Py_None);
  PyRef result = call_method(self.state().sandbox.get(), "http_request",
                             {to_python(method), to_python(url), to_python(headers), body_arg});
  if (!result) return nullptr;
  // A new response with the values of the one the forwarded call returned.
  auto* response = instance_of<PyHttpResponse>(result.get());
  if (response == nullptr) {
    raise_conversion_error(result.get(), "HttpResponse");
    return nullptr;
  }
  return new_instance(PyHttpResponse(response->state()));
}

PyMethodDef kMethods[] = {
    method<&request, kRequestDoc, Text, Text, Optional<TextDict>, Optional<ByteSequence>>(),
    {},
};

PyType_Slot kSlots[] = {{Py_tp_methods, kMethods}, {0, nullptr}};

}  // namespace

const ClassSpec PyNetwork::kSpec{
    .name = "Network",
    .doc = kDoc,
    .slots = kSlots,
};

}  // namespace quorrel::python
