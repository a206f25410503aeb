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
// A thread that gets the GIL back there after brontix's exit handler has run (another exit
// handler let the GIL go) stays there too, as it would in any other brontix call then.
#pragma once

#include <Python.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>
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

// Whether the interpreter has begun to exit, and the threads on their way back from brontix's
// GIL-free blocks. A thread that asks for the GIL once the interpreter finalizes is ended by
// CPython before 3.14 by unwinding its stack; where that meets a C++ frame that may not throw
// (the end of a GIL-free block is a destructor) the process aborts. So once the exit has begun, a
// thread coming back waits for the process to end instead, and a thread with the GIL keeps it.
// Every place where the module lets the GIL go and takes it back goes through here; the one-time
// set-ups that would do so on their own are done at import (see init_conversions).
class ExitGate {
public:
  // Whether the exit has begun in this process.
  bool closed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_in_ == getpid();
  }

  // Whether the exit has begun in this process, run by another thread than the caller. Asked on
  // every return from Python code, so the usual answer comes without the lock.
  bool closed_by_another_thread() {
    if (!closed_anywhere_.load(std::memory_order_acquire))
      return false;
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_in_ == getpid() && !pthread_equal(closed_by_, pthread_self());
  }

  // Before a thread takes the GIL back: returns when it may, counted until entered(); once the
  // exit has begun, never returns.
  void enter() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_in_ != getpid()) {
        ++entering_;
        return;
      }
    }
    stay_until_the_process_ends();
  }

  void entered() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (--entering_ == 0)
      none_entering_.notify_all();
  }

  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_in_ = getpid();
    closed_by_ = pthread_self();
    closed_anywhere_.store(true, std::memory_order_release);
  }

  // Returns once every thread counted by enter() before close() holds the GIL. Without the GIL.
  void wait_for_entering() {
    std::unique_lock<std::mutex> lock(mutex_);
    none_entering_.wait(lock, [&] { return entering_ == 0; });
  }

  static ExitGate &instance() {
    // Never destroyed: threads may wait here while the process exits.
    static ExitGate *const gate = [] {
      auto *made = new ExitGate;
      // The only thread of a forked child holds the GIL: none is on its way back there.
      pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                     [] {
                       instance().entering_ = 0;
                       instance().mutex_.unlock();
                     });
      return made;
    }();
    return *gate;
  }

private:
  std::mutex mutex_;
  std::condition_variable none_entering_;
  pid_t closed_in_ = 0;
  std::atomic<bool> closed_anywhere_{false}; // closed at some time, in this process or its parent
  pthread_t closed_by_{};
  size_t entering_ = 0;
};

// Once the exit has begun, a brontix call of another thread than the one running it waits for the
// process to end, as a call already waiting then does, rather than go on: it would meet the stopped
// compute threads, and the exception would end a daemon thread with a traceback at every exit. The
// thread running the exit (its atexit handlers, the finalisers) goes on and gets the exception.
// With the GIL held.
inline void stay_if_another_thread_exits() {
  if (!ExitGate::instance().closed_by_another_thread())
    return;
  PyEval_SaveThread(); // letting the GIL go is safe at any time; only taking it back is not
  stay_until_the_process_ends();
}

// Runs `call`, which may run Python code; the call itself must own no Python reference (it is
// a C API call or a few of them on references held outside it), since what it owns would be
// released by the unwinding that in_python stops. With the GIL held.
template <class Call> auto in_python(Call &&call) -> decltype(call()) {
  try {
    if constexpr (std::is_void_v<decltype(call())>) {
      call();
      stay_if_another_thread_exits();
    } else {
      auto result = call();
      stay_if_another_thread_exits(); // the Python code may have let the GIL go meanwhile
      return result;
    }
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
