// quorlin.engine.ray.deployments.example: three demonstration services that run the whole road
// from the API through Ray Serve into a replica without a model.
#include "quorlin/engine/ray/deployments/example.h"

namespace quorlin::engine::ray::deployments::example {

namespace py = pybind11;
using interop::builtin;
using interop::FunctionSpec;
using interop::Kind;
using interop::Module;
using interop::param;

namespace {

// `format(value)`: texts as they are, other values in their `str()` form.
py::str text(py::handle value) {
  // A null format spec makes this `format(value, '')`. The new reference is stolen below, and a
  // failure raises the pending Python error.
  PyObject *formatted = PyObject_Format(value.ptr(), nullptr);
  if (!formatted) {
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::str>(formatted);
}

// `logger` is looked up in the module on each call, not captured.
void log_info(const Module &m, py::str line) { m.get("logger").attr("info")(line); }

py::object constructor(const Module &m, const char *qualname, const char *line) {
  // Each constructor accepts only `self` and logs its fixed line.
  return interop::function(m, FunctionSpec{Kind::plain, qualname, {param("self")}},
                           interop::arity<1>(qualname, [m, line](py::object) {
                             log_info(m, py::str(line));
                             return py::none();
                           }));
}

// The items of one stream, produced lazily so the consumer paces them: the numbered messages,
// then the end item. A `count` of 0 streams five messages; a negative one none.
py::object stream_items(py::object req) {
  py::object count = req.attr("count");
  // `None` and 0 are both falsy, so either becomes 5. A negative count gives an empty `range`,
  // leaving only the end item.
  py::object loop_count = interop::truthy(count) ? count : py::int_(5);
  // The " of N" suffix is formatted once and captured by `item`. A count of 2 streams "Streamed
  // message 1 of 2", "Streamed message 2 of 2" and then "Stream ended.".
  py::str of = py::str(" of ") + text(loop_count);
  py::cpp_function item([of](py::object i) -> py::object {
    return py::str("Streamed message ") + text(i + py::int_(1)) + of;
  });
  // `map` over `range` is lazy, so each message is built only when the consumer asks for it.
  py::object numbered = builtin("map")(item, builtin("range")(loop_count));
  // `chain` appends the one-item tuple after the numbered messages.
  return py::module_::import("itertools")
      .attr("chain")(numbered, py::make_tuple(py::str("Stream ended.")));
}

} // namespace

// These names must be bound before the classes are built, because the builders read `ExampleReq`,
// `Generator`, `register` and the other imported names from the module.
void bind_imports(Module &m) {
  m.from_import("quorlin.schema.openai",
                {"ExampleReq", "ExampleRes", "ExampleStreamReq", "ExampleParamsReq", "ExampleParamsRes"});
  m.from_import("typing", {"Generator"});
  m.from_import("quorlin.engine.ray.utils", {"logger"});
  m.from_import("quorlin.engine.ray.register", {"register"});
}

void bind_registered(Module &m, const char *name, py::object cls) {
  // The module's name is bound to the value `register` returns.
  m.bind(name, m.get("register")(cls));
}

void bind_example(Module &m) {
  py::object str = builtin("str");
  py::dict ns;
  ns["__init__"] = constructor(m, "Example.__init__", "Init Example...");
  ns["run_example"] = interop::function(
      m, FunctionSpec{Kind::plain, "Example.run_example", {param("self"), param("input", str)}, str},
      interop::arity<2>("Example.run_example", [](py::object, py::object input) {
        // Builds "Hello " plus `format(input)` plus "!"; an input of 3 gives "Hello 3!".
        return py::str("Hello ") + text(input) + py::str("!");
      }));
  ns["__call__"] = interop::function(
      m,
      FunctionSpec{Kind::coroutine,
                   "Example.__call__",
                   {param("self"), param("req", m.get("ExampleReq"))},
                   m.get("ExampleRes")},
      interop::arity<2>("Example.__call__", [m](py::object self, py::object req) {
        return m.get("ExampleRes")(py::arg("text") =
                                       self.attr("run_example")(req.attr("text")));
      }));
  bind_registered(m, "Example", interop::new_class(m, "Example", py::tuple(), ns));
}

void bind_example_stream(Module &m) {
  py::dict ns;
  ns["__init__"] = constructor(m, "ExampleStream.__init__", "Init ExampleStream...");
  // Declared as an async generator with a `Generator[str, None, None]` annotation; the body itself
  // only returns the lazy iterable of items.
  ns["__call__"] = interop::function(
      m,
      FunctionSpec{Kind::async_generator,
                   "ExampleStream.__call__",
                   {param("self"), param("req", m.get("ExampleStreamReq"))},
                   m.get("Generator")[py::make_tuple(builtin("str"), py::none(), py::none())]},
      interop::arity<2>("ExampleStream.__call__",
                        [](py::object, py::object req) { return stream_items(req); }));
  bind_registered(m, "ExampleStream", interop::new_class(m, "ExampleStream", py::tuple(), ns));
}

std::vector<interop::Param> with_params_parameters() {
  return {
      param("int_param", builtin("int"), py::int_(10)),
      param("str_param", builtin("str"), py::str("default")),
      param("float_param", builtin("float"), py::float_(1.0)),
      param("bool_param", builtin("bool"), py::bool_(true)),
      param("list_param", builtin("list"), py::none()),
  };
}

void log_with_params(const Module &m, const py::args &args) {
  // Six values: `self` followed by the five parameters in declaration order, which fixes the
  // indexes 1 to 5 below.
  interop::expect_args(args, 6, "ExampleWithParams.__init__");
  log_info(m, py::str("Init ExampleWithParams..."));
  log_info(m, py::str("Params: int_param=") + text(args[1]) + py::str(", str_param=") +
                  text(args[2]) + py::str(", float_param=") + text(args[3]) +
                  py::str(", bool_param=") + text(args[4]) + py::str(", list_param=") +
                  text(args[5]));
}

py::object make_example_with_params(Module &m, const WithParamsForm &form) {
  std::vector<interop::Param> init_params{param("self")};
  // `self` comes first, then the five shared parameters with their defaults.
  for (interop::Param &p : with_params_parameters()) {
    init_params.push_back(std::move(p));
  }
  py::dict ns;
  ns["__init__"] = interop::function(
      m, FunctionSpec{Kind::plain, "ExampleWithParams.__init__", std::move(init_params)},
      [m, keep = form.keep](const py::args &args) {
        log_with_params(m, args);
        if (keep) {
          keep(args);
        }
        return py::object(py::none());
      });
  ns["__call__"] = interop::function(
      m,
      FunctionSpec{Kind::coroutine,
                   "ExampleWithParams.__call__",
                   {param("self"), param("req", m.get("ExampleParamsReq"))},
                   m.get("ExampleParamsRes")},
      interop::arity<2>("ExampleWithParams.__call__",
                        [m, answer = form.answer](py::object self, py::object req) {
                          // Whatever the form's `answer` returns becomes the response's `text`.
                          return m.get("ExampleParamsRes")(py::arg("text") = answer(self, req));
                        }));
  return interop::new_class(m, "ExampleWithParams", py::tuple(), ns);
}

void body(Module &m) {
  // The imports have to come first, since every later builder reads imported names from the
  // module.
  bind_imports(m);
  bind_example(m);
  bind_example_stream(m);
  bind_registered(m, "ExampleWithParams",
                  make_example_with_params(m, {nullptr, [](py::object, py::object req) {
                                                 return py::str("Received params: ") +
                                                        req.attr("text");
                                               }}));
}

} // namespace quorlin::engine::ray::deployments::example
