// Calls into Python that survive the interpreter's exit, and the reference they hand back.
//
// A brontix call runs Python code: the caller's __fspath__, __index__ or a mapping's
// __getitem__, CPython's own Python-level helpers, a finaliser run by a release or a collection.
// Any of it may let the GIL go. A thread that asks for the GIL back once the interpreter has
// begun to finalize is ended by CPython before 3.14 with pthread_exit, which unwinds its stack:
// the C++ frames below would run their destructors, releasing Python references without the GIL
// while the main thread tears the interpreter down, and one that may not throw would abort the
// process. So every call that may run Python code goes through in_python(): a thread ended there
// stops there, holding nothing, until the process ends, and no frame of this module is unwound.
#pragma once

#include <Python.h>
#include <unistd.h>

#include <string>
#include <utility>

#include <cxxabi.h>

// The thread's end by the interpreter is caught below as libstdc++ names it.
#if !defined(__GLIBCXX__)
#error "brontix is built against libstdc++"
#endif

namespace brontix {

// Blocks the calling thread until the process ends.
[[noreturn]] inline void stay_until_the_process_ends() {
  for (;;)
    pause();
}

// Runs `call`, which may run Python code; the call itself must own no Python reference (it is
// a C API call or a few of them on references held outside it), since what it owns would be
// released by the unwinding that in_python stops.
template <class Call> auto in_python(Call &&call) -> decltype(call()) {
  try {
    return call();
  } catch (abi::__forced_unwind &) {
    stay_until_the_process_ends(); // the interpreter ended this thread (see above)
  }
}

// The Python error indicator is set: the binding layer raises it as it stands.
struct PythonError {};

// An owned reference. Releasing it may run a finaliser, so it goes through in_python.
class Ref {
public:
  // Takes a new reference, or throws PythonError for the null of a failed call.
  static Ref steal(PyObject *object) {
    if (!object)
      throw PythonError{};
    return Ref(object);
  }
  // Takes a new reference that may be null; the caller sees to the error, if any.
  static Ref steal_or_null(PyObject *object) { return Ref(object); }
  Ref(Ref &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref &operator=(Ref &&other) noexcept {
    Ref gone(std::move(*this));
    object_ = std::exchange(other.object_, nullptr);
    return *this;
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  ~Ref() {
    if (object_)
      in_python([this] { Py_DECREF(object_); });
  }

  PyObject *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  PyObject *release() { return std::exchange(object_, nullptr); }

private:
  explicit Ref(PyObject *object) : object_(object) {}
  PyObject *object_ = nullptr;
};

// A str as UTF-8, with lone surrogates (undecodable bytes of a path) kept as the filesystem
// would: the messages that carry it decode it back the same way.
inline std::string utf8(PyObject *text) {
  Ref bytes = Ref::steal(
      in_python([&] { return PyUnicode_AsEncodedString(text, "utf-8", "surrogateescape"); }));
  return std::string(PyBytes_AS_STRING(bytes.get()),
                     static_cast<size_t>(PyBytes_GET_SIZE(bytes.get())));
}

} // namespace brontix
