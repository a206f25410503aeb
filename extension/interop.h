// The interop toolkit: what a module body needs to build Python-visible objects that the
// interpreter and the libraries we hand them to (FastAPI, Ray Serve, click, inspect,
// dataclasses, pydantic, cloudpickle) cannot tell apart from ordinary Python ones.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/eval.h>
#include <pybind11/stl.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace quorlin::interop {

namespace py = pybind11;

// The namespace of one module while its body runs: the module's own `__dict__`, or the
// `__main__` namespace when the module runs as the main program.
class Module {
public:
  explicit Module(py::dict ns) : ns_(std::move(ns)) {}

  std::string name() const { return py::str(ns_["__name__"]); }
  const py::dict &ns() const { return ns_; }

  // Binds a module-level name and hands the value back, so a body reads top to bottom.
  py::object bind(const char *name, py::object value) {
    ns_[name] = value;
    return value;
  }
  // Reads a module-level name at call time, as a Python function body would.
  py::object get(const char *name) const;

  // `from module import name_1, name_2, ...`, binding each under its own name.
  void from_import(const char *module, std::initializer_list<const char *> names);
  // `import module` (binds the top-level package name) or `import module as alias`.
  py::object import(const char *module, const char *alias = nullptr);

private:
  py::dict ns_;
};

py::object import_attr(const char *module, const char *name);

// A name of the `builtins` module (`str`, `classmethod`, `print`, ...).
inline py::object builtin(const char *name) { return import_attr("builtins", name); }

// A C++ callable reachable from Python. Arguments arrive positionally, one per declared
// parameter of the Python function that forwards to it (a collector of surplus positional
// arguments as one tuple, one of surplus keywords as one dict).
using Impl = std::function<py::object(const py::args &)>;

// Wraps `impl` as a Python callable that pickles by reference: unpickling resolves `key`
// again, importing the module named before the first ':' when the key is not yet known.
py::object native(const std::string &key, Impl impl);

enum class Kind {
  plain,           // def f(...): return impl(...)
  coroutine,       // async def f(...): return impl(...)
  awaiting,        // async def f(...): return await impl(...)
  async_generator, // async def f(...): for item in impl(...): yield item; await sleep(0)
};

enum class ParamKind { positional_or_keyword, var_positional, keyword_only, var_keyword };

struct Param {
  std::string name;
  py::object annotation{};    // no annotation when null
  py::object default_value{}; // no default when null
  ParamKind kind = ParamKind::positional_or_keyword;
};

inline Param param(std::string name, py::object annotation = {}, py::object default_value = {}) {
  return Param{std::move(name), std::move(annotation), std::move(default_value)};
}

struct FunctionSpec {
  Kind kind = Kind::plain;
  std::string qualname;           // "f", "Cls.method" or "outer.<locals>.inner"
  std::vector<Param> params;
  py::object returns{};           // return annotation, none when null
  const char *doc = nullptr;      // docstring, none when null
};

// A genuine Python function object of the given kind, with the module's namespace as its
// globals, the given name, qualified name, parameters, annotations, defaults and docstring,
// whose body forwards to `impl`.
py::object function(const Module &m, const FunctionSpec &spec, Impl impl);

// A class made as a class statement would make it: metaclass and `__prepare__` honoured,
// `__module__` and `__qualname__` set, `namespace` copied into the class body in order.
py::object new_class(const Module &m, const std::string &qualname, py::tuple bases,
                     py::dict namespace_, py::dict keywords = py::dict());

// `callable(*args, **mapping)`, spread by the interpreter itself: a mapping
// that is not a dict is read through `keys()`, anything else is its own TypeError.
py::object call_spread(py::handle callable, py::handle mapping, py::tuple args = py::tuple());

// An asynchronous iterator over the items of `stream` (an asynchronous iterator with a
// `cancel()`, such as a streaming Serve response) that cancels `stream` when its consumer stops
// before the end: dropping the consumer's task alone leaves the producer running.
py::object relay_stream(py::object stream);

// `value in container`, with the interpreter's TypeError for a container that has none.
bool contains(py::handle container, py::handle value);

// `a <op> b` (op one of Py_LT ... Py_GE) under the truth test, as the expression evaluates it:
// unlike PyObject_RichCompareBool there is no shortcut for identical operands, so an operand
// whose comparison denies itself or raises is seen as it is.
bool compare(py::handle a, int op, py::handle b);

// A with-block: `__enter__`, the body with its result, `__exit__` on every way out.
void with_block(py::object manager, const std::function<void(py::object)> &body);

// The interpreter's truth test (`if value:`); what `__bool__` or `__len__` raises passes through.
bool truthy(py::handle value);

// `raise exception` for an exception instance: like the statement, it records the exception
// being handled, if any, as the new one's context.
[[noreturn]] void raise_exception(py::handle exception);

// Raises `type(message)` from inside the handler of `caught`, so that the interpreter records
// the caught exception as the new one's context (no explicit cause), as `raise` in an
// except-clause does.
[[noreturn]] void raise_in_handler(py::handle type, const std::string &message,
                                   py::error_already_set &caught);

// Checks that a native callable got the number of arguments its Python face declares.
void expect_args(const py::args &args, size_t count, const char *what);

namespace detail {
template <class F, size_t... I>
py::object apply_args(F &f, const py::args &args, std::index_sequence<I...>) {
  return py::object(f(py::reinterpret_borrow<py::object>(args[I])...));
}
} // namespace detail

// Adapts a C++ callable taking N `py::object`s to an `Impl`.
template <size_t N, class F> Impl arity(const char *what, F f) {
  return [what, f = std::move(f)](const py::args &args) mutable -> py::object {
    expect_args(args, N, what);
    return detail::apply_args(f, args, std::make_index_sequence<N>{});
  };
}

} // namespace quorlin::interop
