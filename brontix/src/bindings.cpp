// The Python face of the runtime: a thin shim that converts arguments, releases the GIL around the
// runtime's work and maps its errors to Python exceptions. The logic lives in runtime.cpp.
#include <pybind11/native_enum.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "errors.hpp"
#include "interop.hpp"
#include "isa.hpp"
#include "runtime.hpp"
#include "thread_pool.hpp"

namespace py = pybind11;

namespace brontix {

// An argument that stands for a value of type T, taken as it comes, whatever it is, and shown as
// T in the signatures: held<T>(), to_enum<T>() or to_flag() converts it, so that any Python code
// the conversion runs goes through in_python, and a wrong value gets a clear message.
template <class T> class Arg : public py::object {
public:
  using py::object::object;
  static bool check_(const py::handle &) { return true; }
};

} // namespace brontix

namespace pybind11::detail {
template <class T> struct handle_type_name<brontix::Arg<T>> {
  static constexpr auto name = const_name<T>();
};
} // namespace pybind11::detail

namespace brontix {
namespace {

// brontix.ModelError, made once per process and never destroyed.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> model_error_type;

// Below, every call that may run Python code goes through in_python (see interop.hpp), on
// references held in Ref; pybind11's own objects serve only where no Python code runs.

// Sets the error indicator; raises nothing, as an exception translator must not.
void set_python_error(PyObject *type, const char *what) {
  // Paths in messages may hold bytes that are not UTF-8; keep them as the filesystem would.
  Ref message = Ref::steal_or_null(in_python(
      [&] { return PyUnicode_DecodeUTF8(what, std::strlen(what), "surrogateescape"); }));
  if (message) // otherwise the decoding error is left set
    in_python([&] { PyErr_SetObject(type, message.get()); });
}

void translate(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const PythonError &) {
    // The error indicator is set already: raised as it stands.
  } catch (const FileError &e) {
    // OSError(errno, strerror, filename) becomes FileNotFoundError, PermissionError, ...
    Ref filename = Ref::steal_or_null(
        in_python([&] { return PyUnicode_DecodeFSDefault(e.path().c_str()); }));
    if (!filename)
      in_python(PyErr_Clear); // the error without its file name rather than no error
    const char *reason = e.reason().empty() ? std::strerror(e.error_number()) : e.reason().c_str();
    Ref error = Ref::steal_or_null(in_python([&] {
      return PyObject_CallFunction(PyExc_OSError, "isO", e.error_number(), reason,
                                   filename ? filename.get() : Py_None);
    }));
    if (error) {
      in_python([&] {
        PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(error.get())), error.get());
      });
    }
  } catch (const ModelError &e) {
    set_python_error(model_error_type.get_stored().ptr(), e.what());
  } catch (const InputTypeError &e) {
    set_python_error(PyExc_TypeError, e.what());
  } catch (const InputError &e) {
    set_python_error(PyExc_ValueError, e.what());
  } catch (const UsageError &e) {
    set_python_error(PyExc_RuntimeError, e.what());
  }
}

// A type's __name__ as it reads for every type whose metaclass gives it no __name__ of its own;
// read from the type itself, so no Python code runs.
std::string name_of_type(PyTypeObject *type) {
  const char *dot = std::strrchr(type->tp_name, '.');
  return dot ? dot + 1 : type->tp_name;
}

// type(value).__name__, as above.
std::string type_name(const py::handle &value) { return name_of_type(Py_TYPE(value.ptr())); }

// The runtime object behind `value`, which must be an initialised instance of T (or of a class
// derived from it), never a null pointer: None or another type is a TypeError naming `who` and
// `kind` ("a brontix.Model"), and an object made with T.__new__ alone, which holds no C++ object
// yet, is a RuntimeError. Every argument and `self` that stands for a runtime object comes through
// here; the shared_ptr keeps the object alive for the whole call.
template <class T>
std::shared_ptr<T> held(const py::handle &value, const std::string &who, const std::string &kind) {
  // By its type, not by isinstance(), which asks an object of another type for its __class__:
  // Python code can answer that with T, and the object is not a T's instance for all that.
  auto *type = reinterpret_cast<PyTypeObject *>(py::detail::get_type_handle(typeid(T), true).ptr());
  if (!PyObject_TypeCheck(value.ptr(), type))
    throw py::type_error(who + " must be " + kind + ", not " + type_name(value));
  auto *instance = reinterpret_cast<py::detail::instance *>(value.ptr());
  if (!instance->get_value_and_holder().holder_constructed()) {
    throw UsageError(who + " is " + kind + " that was never initialised (made with " +
                     type_name(value) + ".__new__ alone)");
  }
  return value.cast<std::shared_ptr<T>>();
}

// operator.index(value): Python ints and NumPy integers, nothing else.
int64_t to_integer(const py::handle &value, const char *what) {
  Ref index = Ref::steal_or_null(in_python([&] { return PyNumber_Index(value.ptr()); }));
  if (!index) {
    in_python(PyErr_Clear);
    throw py::type_error(std::string(what) + " must be an integer, not " + type_name(value));
  }
  int overflow = 0;
  long long result = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow) {
    Ref text = Ref::steal(in_python([&] { return PyObject_Str(index.get()); }));
    throw py::value_error(std::string(what) + " " + utf8(text.get()) + " is out of range");
  }
  return result;
}

bool is_path(const py::handle &value) {
  return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
         in_python([&] { return PyObject_HasAttrString(value.ptr(), "__fspath__"); });
}

// A path as the filesystem takes it: str or os.PathLike, in the filesystem encoding, as
// os.fsencode gives it.
std::string to_path(const py::handle &value, const std::string &what) {
  if (!is_path(value))
    throw py::type_error(what + " must be a path (str or os.PathLike), not " + type_name(value));
  Ref path = Ref::steal(in_python([&] { return PyOS_FSPath(value.ptr()); }));
  if (PyUnicode_Check(path.get()))
    path = Ref::steal(in_python([&] { return PyUnicode_EncodeFSDefault(path.get()); }));
  std::string bytes(PyBytes_AS_STRING(path.get()),
                    static_cast<size_t>(PyBytes_GET_SIZE(path.get())));
  // The file functions take the path up to its first NUL: it would name another file.
  if (bytes.find('\0') != std::string::npos)
    throw py::value_error(what + " holds an embedded null byte");
  return bytes;
}

// Calls visit(item) for each item that iterating `items` gives, as a for loop would.
template <class Visit> void for_each_item(const py::handle &items, Visit &&visit) {
  Ref iterator = Ref::steal(in_python([&] { return PyObject_GetIter(items.ptr()); }));
  for (;;) {
    Ref item = Ref::steal_or_null(in_python([&] { return PyIter_Next(iterator.get()); }));
    if (!item) {
      if (PyErr_Occurred())
        throw PythonError{};
      return;
    }
    visit(py::handle(item.get()));
  }
}

bool is_mapping(const py::handle &value) {
  Ref abc = Ref::steal(in_python([] { return PyImport_ImportModule("collections.abc"); }));
  Ref mapping = Ref::steal(in_python([&] { return PyObject_GetAttrString(abc.get(), "Mapping"); }));
  const int answer = in_python([&] { return PyObject_IsInstance(value.ptr(), mapping.get()); });
  if (answer < 0)
    throw PythonError{};
  return answer == 1;
}

// files[key] of a mapping that holds the key.
std::string path_in(const py::handle &files, const char *key) {
  Ref value = Ref::steal(in_python([&] { return PyMapping_GetItemString(files.ptr(), key); }));
  return to_path(value.get(), std::string("model_prefix_path['") + key + "']");
}

ModelFiles to_model_files(const py::handle &model_path) {
  if (!is_mapping(model_path)) {
    if (!is_path(model_path)) {
      throw py::type_error(
          "model_prefix_path must be a path prefix (str or os.PathLike) or a mapping with the keys "
          "'config' and 'weights', not " +
          type_name(model_path));
    }
    return files_for_prefix(to_path(model_path, "model_prefix_path"));
  }
  for_each_item(model_path, [](const py::handle &key) {
    if (!PyUnicode_Check(key.ptr()) ||
        (PyUnicode_CompareWithASCIIString(key.ptr(), "config") != 0 &&
         PyUnicode_CompareWithASCIIString(key.ptr(), "weights") != 0)) {
      Ref shown = Ref::steal(in_python([&] { return PyObject_Repr(key.ptr()); }));
      throw py::value_error("model_prefix_path has the key " + utf8(shown.get()) +
                            "; a mapping names the model's files with 'config' and 'weights' only");
    }
  });
  for (const char *key : {"config", "weights"}) {
    Ref name = Ref::steal(in_python([&] { return PyUnicode_FromString(key); }));
    const int held = in_python([&] { return PySequence_Contains(model_path.ptr(), name.get()); });
    if (held < 0)
      throw PythonError{};
    if (!held)
      throw py::value_error(std::string("model_prefix_path lacks the key '") + key + "'");
  }
  std::string config = path_in(model_path, "config");
  return {std::move(config), path_in(model_path, "weights")};
}

// The members of the enum made for E at import, each with its C++ value, held for good. A member
// is known by the object itself: its `value` is an attribute that Python code can change.
template <class E>
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<std::vector<std::pair<PyObject *, E>>>
    enum_members;

// Makes the enum `name` of E in `m`, with its members, and keeps them for to_enum.
template <class E>
void def_enum(py::module_ &m, const char *name,
              std::initializer_list<std::pair<const char *, E>> values) {
  py::native_enum<E> made(m, name, "enum.Enum");
  for (const auto &[member, value] : values)
    made.value(member, value);
  made.finalize();
  enum_members<E>.call_once_and_store_result([&] {
    std::vector<std::pair<PyObject *, E>> members;
    for (const auto &[member, value] : values)
      members.emplace_back(py::object(m.attr(name).attr(member)).release().ptr(), value);
    return members;
  });
}

// The C++ value of a member of the enum made for E (an argument `who`), whatever its `value` says
// now; another type is a TypeError, an instance of the enum that is none of its members a
// ValueError. No Python code runs.
template <class E> E to_enum(const py::handle &member, const std::string &who) {
  auto *type = reinterpret_cast<PyTypeObject *>(
      py::detail::global_internals_native_enum_type_map_get_item(std::type_index(typeid(E))).ptr());
  if (!PyObject_TypeCheck(member.ptr(), type)) {
    throw py::type_error(who + " must be a brontix." + name_of_type(type) + ", not " +
                         type_name(member));
  }
  for (const auto &[known, value] : enum_members<E>.get_stored()) {
    if (member.ptr() == known)
      return value;
  }
  throw py::value_error(who + " is not a member of brontix." + name_of_type(type));
}

// A flag as pybind11 takes a bool: True or False, None for false, or an object whose type
// answers truth itself (numpy.bool_, a class with __bool__); anything else is a TypeError.
bool to_flag(const py::handle &value, const std::string &who) {
  if (value.ptr() == Py_True || value.ptr() == Py_False || value.is_none())
    return value.ptr() == Py_True;
  PyNumberMethods *number = Py_TYPE(value.ptr())->tp_as_number;
  if (!number || !number->nb_bool)
    throw py::type_error(who + " must be a bool, not " + type_name(value));
  const int truth = in_python([&] { return number->nb_bool(value.ptr()); });
  if (truth < 0)
    throw PythonError{};
  return truth == 1;
}

py::dtype numpy_dtype(DType dtype) {
  switch (dtype) {
  case DType::kInt32:
    return py::dtype::of<int32_t>();
  case DType::kInt64:
    return py::dtype::of<int64_t>();
  case DType::kFloat32:
    return py::dtype::of<float>();
  case DType::kFloat64:
    return py::dtype::of<double>();
  }
  throw std::logic_error("unknown dtype");
}

// Copies the elements of an array of any layout to `to`, in C order, and advances `to` past them.
void copy_in_c_order(const char *from, const py::ssize_t *shape, const py::ssize_t *strides,
                     py::ssize_t ndim, size_t item_size, unsigned char *&to) {
  if (ndim == 0 || (ndim == 1 && strides[0] == static_cast<py::ssize_t>(item_size))) {
    const size_t bytes = ndim == 0 ? item_size : item_size * static_cast<size_t>(shape[0]);
    std::memcpy(to, from, bytes);
    to += bytes;
    return;
  }
  for (py::ssize_t i = 0; i < shape[0]; ++i)
    copy_in_c_order(from + i * strides[0], shape + 1, strides + 1, ndim - 1, item_size, to);
}

// The conversions copy the data themselves, with the GIL held throughout: NumPy's own copy lets
// the GIL go and takes it back, which in a thread meeting the interpreter's exit ends the thread
// inside this call (see ExitGate).
std::shared_ptr<Tensor> tensor_from_array(const py::array &array, int64_t device) {
  const py::dtype kind = array.dtype();
  const bool native = kind.attr("isnative").cast<bool>();
  DType dtype;
  if (native && kind.kind() == 'i' && kind.itemsize() == 4)
    dtype = DType::kInt32;
  else if (native && kind.kind() == 'i' && kind.itemsize() == 8)
    dtype = DType::kInt64;
  else if (native && kind.kind() == 'f' && kind.itemsize() == 4)
    dtype = DType::kFloat32;
  else if (native && kind.kind() == 'f' && kind.itemsize() == 8)
    dtype = DType::kFloat64;
  else {
    // NumPy names a dtype in Python code of its own.
    Ref shown = Ref::steal(in_python([&] { return PyObject_Str(kind.ptr()); }));
    throw py::type_error("from_numpy takes arrays of int32, int64, float32 or float64, not " +
                         utf8(shown.get()));
  }
  std::vector<int64_t> shape(array.shape(), array.shape() + array.ndim());
  if (shape.empty())
    shape.push_back(1); // the one element of an array of no dimensions
  auto tensor = std::make_shared<Tensor>(dtype, std::move(shape), device);
  const size_t bytes = tensor->size() * dtype_size(dtype);
  auto *to = static_cast<unsigned char *>(tensor->mutable_data());
  if (bytes == 0)
    return tensor;
  if (array.flags() & py::array::c_style)
    std::memcpy(to, array.data(), bytes);
  else
    copy_in_c_order(static_cast<const char *>(array.data()), array.shape(), array.strides(),
                    array.ndim(), dtype_size(dtype), to);
  return tensor;
}

std::shared_ptr<Tensor> tensor_from_numpy(const py::object &array, const py::object &device_arg) {
  if (!py::isinstance<py::array>(array))
    throw py::type_error("from_numpy takes a numpy.ndarray, not " + type_name(array));
  const int64_t device = to_integer(device_arg, "device");
  check_device(device);
  return tensor_from_array(py::reinterpret_borrow<py::array>(array), device);
}

py::array array_from_tensor(const Tensor &tensor) {
  py::array array(numpy_dtype(tensor.dtype()), tensor.shape());
  const size_t bytes = tensor.size() * dtype_size(tensor.dtype());
  if (bytes != 0)
    std::memcpy(array.mutable_data(), tensor.data(), bytes);
  return array;
}

constexpr const char *kTensorKind = "a tensor made by from_numpy";

py::array tensor_to_numpy(const Arg<Tensor> &tensor) {
  return array_from_tensor(*held<Tensor>(tensor, "tensor", kTensorKind));
}

std::shared_ptr<Operator> to_operator(const py::handle &value, const std::string &who) {
  return held<Operator>(value, who, "a brontix operator");
}

bool is_list_or_tuple(const py::handle &value) {
  return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr());
}

std::vector<std::vector<TensorPtr>> to_samples(const py::handle &samples) {
  if (!is_list_or_tuple(samples)) {
    throw py::type_error("run_async takes a list of samples, each a list of tensors, not " +
                         type_name(samples));
  }
  std::vector<std::vector<TensorPtr>> out;
  for_each_item(samples, [&](const py::handle &sample) {
    const std::string who = "sample " + std::to_string(out.size());
    if (!is_list_or_tuple(sample))
      throw py::type_error(who + " must be a list of tensors, not " + type_name(sample));
    std::vector<TensorPtr> &inputs = out.emplace_back();
    for_each_item(sample, [&](const py::handle &input) {
      const std::string what = who + " input " + std::to_string(inputs.size());
      inputs.push_back(held<Tensor>(input, what, kTensorKind));
    });
  });
  return out;
}

// One list of output tensors per sample.
Ref to_python(const std::vector<SampleOutputs> &outputs) {
  auto new_list = [](size_t size) {
    return Ref::steal(in_python([&] { return PyList_New(static_cast<Py_ssize_t>(size)); }));
  };
  Ref result = new_list(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    Ref tensors = new_list(outputs[i].size());
    for (size_t j = 0; j < outputs[i].size(); ++j) {
      const std::shared_ptr<Tensor> owned = std::const_pointer_cast<Tensor>(outputs[i][j]);
      PyObject *tensor = in_python([&] {
        return py::detail::make_caster<std::shared_ptr<Tensor>>::cast(
                   owned, py::return_value_policy::automatic, py::handle())
            .ptr();
      });
      if (!tensor)
        throw PythonError{};
      PyList_SET_ITEM(tensors.get(), static_cast<Py_ssize_t>(j), tensor);
    }
    PyList_SET_ITEM(result.get(), static_cast<Py_ssize_t>(i), tensors.release());
  }
  return result;
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
  return Py_IsFinalizing();
#else
  return _Py_IsFinalizing();
#endif
}

// ---- the interpreter's exit -------------------------------------------------------------------

// Runs a block of pure C++ work with the GIL released, so that the interpreter's other threads
// run meanwhile; the GIL is kept where it cannot be released safely: not held, the interpreter
// finalizing, or the exit begun (see ExitGate).
class WithoutGil {
public:
  WithoutGil()
      : state_(PyGILState_Check() && !interpreter_finalizing() && !ExitGate::instance().closed()
                   ? PyEval_SaveThread()
                   : nullptr) {}
  ~WithoutGil() {
    if (!state_)
      return;
    ExitGate::instance().enter();
    PyEval_RestoreThread(state_);
    ExitGate::instance().entered();
  }
  WithoutGil(const WithoutGil &) = delete;
  WithoutGil &operator=(const WithoutGil &) = delete;

private:
  PyThreadState *state_;
};

// CPython 3.9+ joins the workers of concurrent.futures' thread pools before any exit handler
// runs. 3.8 joins them in an exit handler of that module's, which runs after this module's when
// it was imported first: a worker waiting for outputs would then wait for ever, and the exit with
// it. So on 3.8 they are joined here first, while brontix still computes, as later versions do.
void join_thread_pool_workers() {
#if PY_VERSION_HEX < 0x03090000
  const py::dict modules = py::module_::import("sys").attr("modules");
  if (!modules.contains("concurrent.futures.thread"))
    return;
  const py::object pools = modules["concurrent.futures.thread"];
  if (!py::hasattr(pools, "_python_exit"))
    return;
  try {
    pools.attr("_python_exit")();
  } catch (py::error_already_set &error) {
    // Reported as the interpreter reports a failing exit handler; brontix still stops.
    error.discard_as_unraisable("joining concurrent.futures' workers at exit");
  }
#endif
}

// Stops the compute pool as the interpreter exits, before it finalizes and before any C library
// tears itself down, so that no compute thread is in a kernel then. Registered with atexit at
// import; runs with the GIL held. A thread that began to take the GIL back before the gate closed
// gets it here, while the interpreter is still whole.
void stop_at_interpreter_exit() {
  join_thread_pool_workers();
  ExitGate &gate = ExitGate::instance();
  gate.close();
  stop_compute_pool(); // the threads it waits for never need the GIL
  PyThreadState *state = PyEval_SaveThread();
  gate.wait_for_entering();
  PyEval_RestoreThread(state);
}

// The same among the C library's exit handlers, for an exit() that skips the interpreter's
// finalization; after the interpreter's own exit it finds nothing left to do.
void stop_at_process_exit() {
  ExitGate::instance().close();
  stop_compute_pool();
}

std::shared_ptr<Stream> to_stream(const Arg<Stream> &self) {
  stay_if_another_thread_exits();
  return held<Stream>(self, "self", "a brontix.Stream");
}

// A wait in the main thread, where signal handlers run, wakes this often to run those that are
// due, so that Ctrl-C ends it as it ends a blocking call of Python's own.
constexpr std::chrono::milliseconds kSignalCheckInterval{50};

// The interpreter's main thread is the process's first one, in a forked child too.
bool in_main_thread() { return syscall(SYS_gettid) == getpid(); }

// Waits for the stream's submissions without the GIL; in the main thread, with a turn for the
// signal handlers at each wake. What a handler raises ends the wait and is raised; the
// submissions go on, and their outputs wait in the stream for the next read.
std::vector<SampleOutputs> wait_for_outputs(Stream &stream, const OperatorPtr &op) {
  if (!in_main_thread()) {
    WithoutGil released;
    return stream.collect(op);
  }
  for (;;) {
    bool done;
    {
      WithoutGil released; // so the GIL comes back through the exit gate for the handlers too
      done = stream.wait_within(op, kSignalCheckInterval);
    }
    // The handlers due run before the outputs leave the stream, so that what they raise leaves
    // the outputs there: raised after the outputs were taken, it would drop them with the value
    // this call returns.
    if (in_python(PyErr_CheckSignals) != 0)
      throw PythonError{};
    if (!done)
      continue;
    // Another thread may have submitted more since: then this wait goes on for those too.
    if (std::optional<std::vector<SampleOutputs>> outputs = stream.take_if_done(op))
      return std::move(*outputs);
  }
}

// The tensors of lists that to_python made, as the stream kept them.
std::vector<SampleOutputs> outputs_in(PyObject *lists) {
  std::vector<SampleOutputs> outputs;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lists); ++i) {
    PyObject *tensors = PyList_GET_ITEM(lists, i);
    SampleOutputs &sample = outputs.emplace_back();
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(tensors); ++j)
      sample.push_back(held<Tensor>(PyList_GET_ITEM(tensors, j), "output", kTensorKind));
  }
  return outputs;
}

// Hands the outputs that a read took to its caller as lists. Whatever is raised before the lists
// go back puts the outputs back in the stream first, in front of any kept since, so that the next
// read answers them: a failure to make the lists, or what the handler of a signal that came
// meanwhile raises, which would otherwise be raised as the call returns and drop them. The look
// at signals comes once everything else is done, the release of the taken outputs included, so
// that only a signal in the microseconds of the return itself can still drop the lists.
py::list hand_over(Stream &stream, const OperatorPtr &op, std::vector<SampleOutputs> outputs) {
  Ref lists = Ref::steal_or_null(nullptr);
  try {
    lists = to_python(outputs);
  } catch (...) {
    stream.give_back(op, std::move(outputs));
    throw;
  }
  std::vector<SampleOutputs>().swap(outputs); // the lists hold the tensors now
  if (in_python(PyErr_CheckSignals) != 0) {
    stream.give_back(op, outputs_in(lists.get()));
    throw PythonError{};
  }
  return py::reinterpret_steal<py::list>(lists.release());
}

py::list get_operator_output(const Arg<Stream> &self, const Arg<Operator> &op) {
  const std::shared_ptr<Stream> stream = to_stream(self);
  const OperatorPtr output = to_operator(op, "op");
  return hand_over(*stream, output, wait_for_outputs(*stream, output));
}

// Deletes a stream, which waits for its worker to finish the pass under way, without the GIL
// where it can be released. pybind11 drops the last reference with the GIL held.
struct DropWithoutGil {
  void operator()(Stream *stream) const {
    WithoutGil released;
    delete stream;
  }
};

// ---- the module's parts, in the order a caller meets them ---------------------------------------

// The kernels' level is fixed before anything can run on them.
void init_isa(py::module_ &m) {
  try {
    isa::select(std::getenv("BRONTIX_MAX_ISA"));
  } catch (const std::invalid_argument &e) {
    throw py::import_error(e.what());
  }
  m.attr("isa") = isa::name(isa::active());
}

void init_errors(py::module_ &m) {
  model_error_type.call_once_and_store_result([] {
    return py::reinterpret_steal<py::object>(PyErr_NewExceptionWithDoc(
        "brontix.ModelError",
        "The model files are not a loadable BERT model; the message names the file and tensor.",
        PyExc_ValueError, nullptr));
  });
  m.attr("ModelError") = model_error_type.get_stored();
  py::register_exception_translator(translate);
}

void init_devices(py::module_ &m) {
  m.def(
      "set_device", [](const py::object &device) { set_device(to_integer(device, "device")); },
      py::arg("device"), "Selects the CPU device for the models loaded after this call.");
}

// pybind11 sets up its NumPy interface on first use, letting the GIL go and taking it back while
// it does so; a thread doing that as the interpreter exits is ended there, in a frame that may not
// throw, and the process aborts. So both conversions run once here, in the importing thread, and
// no later call meets a set-up.
void init_conversions() {
  for (DType dtype : {DType::kInt32, DType::kInt64, DType::kFloat32, DType::kFloat64}) {
    const Tensor one(dtype, {1}, 0);
    tensor_from_array(array_from_tensor(one), 0);
  }
}

void init_tensors(py::module_ &m) {
  py::class_<Tensor, std::shared_ptr<Tensor>>(m, "Tensor",
                                              "A tensor held by the runtime; made by from_numpy.")
      .def("__repr__", [](const Arg<Tensor> &self) {
        return "<brontix tensor " + held<Tensor>(self, "self", kTensorKind)->describe() + ">";
      });
  // Tensors come only from from_numpy and the streams; the type is not part of the interface, but
  // the module keeps it alive under a private name (pybind11 forgets a type once it is freed).
  m.attr("_Tensor") = m.attr("Tensor");
  py::delattr(m, "Tensor");
  m.def("from_numpy", &tensor_from_numpy, py::arg("array"), py::arg("device"),
        "Copies a NumPy array into a new tensor on the given device.");
  m.def("as_numpy", &tensor_to_numpy, py::arg("tensor"), "Copies a tensor into a new NumPy array.");
  init_conversions();
}

void init_models(py::module_ &m) {
  py::class_<Model, std::shared_ptr<Model>>(m, "Model",
                                            "A compiled BERT model loaded onto the current device.")
      .def(py::init([](const py::object &model_prefix_path, const py::object &batch_size) {
             ModelFiles files = to_model_files(model_prefix_path);
             const int64_t batch = to_integer(batch_size, "batch_size");
             WithoutGil released;
             return std::make_shared<Model>(std::move(files), batch);
           }),
           py::arg("model_prefix_path"), py::arg("batch_size"))
      .def("__repr__", [](const Arg<Model> &self) {
        return "<brontix.Model " + held<Model>(self, "self", "a brontix.Model")->describe() + ">";
      });

  // A Python enum, whose members to_enum takes each for itself.
  def_enum<Operator::Kind>(m, "OpType", {{"BERT_EMBEDDING_OP", Operator::Kind::kBertEmbedding}});
  py::class_<Operator, std::shared_ptr<Operator>>(m, "Operator", "An operator of a graph.")
      .def(py::init([](const Arg<Operator::Kind> &op_type) {
             return std::make_shared<Operator>(to_enum<Operator::Kind>(op_type, "op_type"));
           }),
           py::arg("op_type"))
      .def("__repr__", [](const Arg<Operator> &self) {
        return "<brontix.Operator: " + to_operator(self, "self")->describe() + ">";
      });
  py::class_<ModelOperator, Operator, std::shared_ptr<ModelOperator>>(
      m, "ModelOperator", "The operator that runs a loaded model.")
      .def(py::init([](const Arg<Model> &model) {
             std::shared_ptr<Model> loaded = held<Model>(model, "model", "a brontix.Model");
             loaded->check_process();
             return std::make_shared<ModelOperator>(std::move(loaded));
           }),
           py::arg("model"));
}

void init_graphs(py::module_ &m) {
  py::class_<Graph, std::shared_ptr<Graph>>(m, "Graph", "The operators a stream runs, in order.")
      .def(py::init([](const Arg<bool> &do_copy) {
             return std::make_shared<Graph>(to_flag(do_copy, "do_copy"));
           }),
           py::arg("do_copy") = true)
      .def(
          "add_operators",
          [](const Arg<Graph> &self, const py::args &ops) {
            const std::shared_ptr<Graph> graph = held<Graph>(self, "self", "a brontix.Graph");
            std::vector<OperatorPtr> list;
            for (size_t i = 0; i < ops.size(); ++i)
              list.push_back(to_operator(ops[i], "argument " + std::to_string(i)));
            graph->add_operators(list);
          },
          "Appends operators to the graph, in the order given.");
}

void init_streams(py::module_ &m) {
  def_enum<BalanceMode>(m, "StreamBalanceMode", {{"ONCE", BalanceMode::kOnce}});
  py::class_<Stream, std::shared_ptr<Stream>>(m, "Stream",
                                              "Runs submitted samples through a graph.")
      .def(py::init([](const Arg<Graph> &graph, const Arg<BalanceMode> &mode) {
             std::shared_ptr<Graph> operators = held<Graph>(graph, "graph", "a brontix.Graph");
             const BalanceMode balance = to_enum<BalanceMode>(mode, "mode");
             return std::shared_ptr<Stream>(new Stream(std::move(operators), balance),
                                            DropWithoutGil());
           }),
           py::arg("graph"), py::arg("mode"))
      .def(
          "register_operator_output",
          [](const Arg<Stream> &self, const Arg<Operator> &op) {
            to_stream(self)->register_output(to_operator(op, "op"));
          },
          py::arg("op"), "Keeps the outputs of an operator of the graph for get_operator_output.")
      .def(
          "build", [](const Arg<Stream> &self) { to_stream(self)->build(); },
          "Checks the graph and readies the stream.")
      .def(
          "run_async",
          [](const Arg<Stream> &self, const py::object &samples) {
            const std::shared_ptr<Stream> stream = to_stream(self);
            std::vector<std::vector<TensorPtr>> batch = to_samples(samples);
            WithoutGil released;
            stream->submit(std::move(batch));
          },
          py::arg("samples"), "Checks the samples and starts running them; returns at once.")
      .def("get_operator_output", &get_operator_output, py::arg("op"),
           "Waits for the submitted samples; returns one list of output tensors per sample.");
}

void init_exit() {
  py::module_::import("atexit").attr("register")(
      py::cpp_function(&stop_at_interpreter_exit, py::name("_stop_at_exit")));
  static const bool registered = std::atexit(stop_at_process_exit) == 0;
  static_cast<void>(registered);
}

} // namespace
} // namespace brontix

PYBIND11_MODULE(brontix, m) {
  m.doc() = "The accelerator runtime's interface, running compiled BERT models on the CPU.";
  m.attr("__version__") = BRONTIX_VERSION;
  brontix::init_isa(m);
  brontix::init_errors(m);
  brontix::init_devices(m);
  brontix::init_tensors(m);
  brontix::init_models(m);
  brontix::init_graphs(m);
  brontix::init_streams(m);
  brontix::init_exit();
}
