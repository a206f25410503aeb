// Pieces of quorlin.engine.ray.deployments.example that every form of the module shares.
#pragma once

#include "extension/interop.h"

#include <functional>

namespace quorlin::engine::ray::deployments::example {

// The module's imports, in order.
void bind_imports(interop::Module &m);

// `Example` and `ExampleStream`, each passed to `register` and bound to what it returns.
void bind_example(interop::Module &m);
void bind_example_stream(interop::Module &m);

// The five annotated constructor parameters of `ExampleWithParams` after `self`, with defaults.
std::vector<interop::Param> with_params_parameters();

// The two log lines of `ExampleWithParams.__init__`, given (self, int_param, str_param,
// float_param, bool_param, list_param).
void log_with_params(const interop::Module &m, const pybind11::args &args);

struct WithParamsForm {
  // Run after the two log lines of the constructor, given (self, the five parameters); none
  // when the instance keeps nothing.
  std::function<void(const pybind11::args &)> keep;
  // The answer's text, given (self, req).
  std::function<pybind11::object(pybind11::object, pybind11::object)> answer;
};

// `ExampleWithParams`: the annotated constructor that logs its parameters, and the coroutine
// that answers an `ExampleParamsRes`.
pybind11::object make_example_with_params(interop::Module &m, const WithParamsForm &form);

// `cls` passed to the module's `register`, and the result bound under the class's name.
void bind_registered(interop::Module &m, const char *name, pybind11::object cls);

} // namespace quorlin::engine::ray::deployments::example
