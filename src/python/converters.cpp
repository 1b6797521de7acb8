/*
 * Converters that turn Python objects into C++ values, each returning true on success or false
 * with a Python exception pending. Text, Float and Integer handle single values. TextDict and
 * TextList run Text on every element to fill their containers. The byte converters take bytes,
 * bytearray or a sequence of integers. Type checks that fail go through raise_conversion_error,
 * which sets a TypeError naming the object's type and the target.
 */
#include "python/converters.h"

#include <string>

#include "python/conversions.h"
#include "python/exceptions.h"
#include "python/py_ref.h"

namespace quorrel::python {

// Returns false so that a converter can end with `return raise_conversion_error(...)`.
bool raise_conversion_error(PyObject* obj, const char* target) {
  std::string message = "'";
  message += type_name_of(obj);
  message += "' object cannot be converted to '";
  message += target;
  message += '\'';
  raise(PyExc_TypeError, message);
  return false;
}

bool Text::convert(PyObject* obj, value_type& out) {
  // Only str passes this check. The explicit size keeps embedded NUL characters in the copy.
  if (!PyUnicode_Check(obj)) return raise_conversion_error(obj, "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  // Null means the UTF-8 encoding failed, for example on lone surrogates, and the exception is
  // already set.
  if (data == nullptr) return false;
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

bool Float::convert(PyObject* obj, value_type& out) {
  const double value = PyFloat_AsDouble(obj);
  // PyFloat_AsDouble returns -1.0 both as a real value and as its error signal, so only a pending
  // exception marks a failure.
  if (value == -1.0 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool Integer::convert(PyObject* obj, value_type& out) {
  // PyNumber_Index accepts int and objects with __index__ but rejects float, so 3.0 fails with
  // TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return false;
  const long long value = PyLong_AsLongLong(index.get());
  // Values outside the long long range make PyLong_AsLongLong raise OverflowError.
  if (value == -1 && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool TextDict::convert(PyObject* obj, value_type& out) {
  if (!PyDict_Check(obj)) return raise_conversion_error(obj, "dict");
  out.clear();
  // Reading str contents runs no Python code, so the dict cannot change here.
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k, v;
    // A non-str key or value ends the conversion and leaves `out` partly filled.
    if (!Text::convert(key, k) || !Text::convert(value, v)) return false;
    out.insert_or_assign(std::move(k), std::move(v));
  }
  return true;
}

namespace {

bool refuse_str_as_sequence() {
  raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  return false;
}

}  // namespace

bool TextList::convert(PyObject* obj, value_type& out) {
  // A str is itself a sequence of characters, so it is refused here rather than split into
  // one-character strings.
  if (PyUnicode_Check(obj)) return refuse_str_as_sequence();
  if (!PySequence_Check(obj)) return raise_conversion_error(obj, "Sequence");
  PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
  if (!iterator) return false;
  out.clear();
  // PyIter_Next returns null both at the end and on error, so the final PyErr_Occurred check
  // separates the two.
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    std::string text;
    if (!Text::convert(item.get(), text)) return false;
    out.push_back(std::move(text));
  }
  return !PyErr_Occurred();
}

bool BytesOrText::convert(PyObject* obj, value_type& out) {
  auto data = extract_bytes_data(obj);
  if (!data) return false;
  out = std::move(*data);
  return true;
}

bool BytesOnly::convert(PyObject* obj, value_type& out) {
  if (!PyBytes_Check(obj)) return raise_conversion_error(obj, "bytes");
  out.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
  return true;
}

bool ByteSequence::convert(PyObject* obj, value_type& out) {
  // bytes and bytearray are copied in one step. Any other sequence is read item by item.
  if (PyBytes_Check(obj)) {
    out.assign(PyBytes_AS_STRING(obj), static_cast<std::size_t>(PyBytes_GET_SIZE(obj)));
    return true;
  }
  if (PyByteArray_Check(obj)) {
    out.assign(PyByteArray_AS_STRING(obj), static_cast<std::size_t>(PyByteArray_GET_SIZE(obj)));
    return true;
  }
  if (PyUnicode_Check(obj)) return refuse_str_as_sequence();
  if (!PySequence_Check(obj)) return raise_conversion_error(obj, "Sequence");
  PyRef iterator = PyRef::steal(PyObject_GetIter(obj));
  if (!iterator) return false;
  out.clear();
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    PyRef index = PyRef::steal(PyNumber_Index(item.get()));
    if (!index) return false;
    const long value = PyLong_AsLong(index.get());
    if (value == -1 && PyErr_Occurred()) return false;
    // Each item must fit in one byte. For example, 256 or -1 raises OverflowError.
    if (value < 0 || value > 255) {
      raise(PyExc_OverflowError, "out of range integral type conversion attempted");
      return false;
    }
    out.push_back(static_cast<char>(value));
  }
  return !PyErr_Occurred();
}

}  // namespace quorrel::python
