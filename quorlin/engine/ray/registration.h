// The registration step of `quorlin.engine.ray.register`, shared by every form of `register`:
// the forms differ only in how they read the class name and what their decorator returns.
#pragma once

#include "extension/interop.h"

namespace quorlin::engine::ray {

// Describes the constructor of `cls`, makes its Ray Serve deployment and application name, and
// adds the record to the module's `registry` under `class_name` (where the first registration
// under a name wins). Reads the names the registry module binds (`inspect`, `serve`,
// `DeploymentMetadata`, `get_random_string`, `registry`) at call time, as a function of that
// module would. Returns the record that was made, stored or not.
pybind11::object register_class(const interop::Module &m, pybind11::handle cls,
                                pybind11::handle class_name);

namespace register_ {
// Binds the names of `quorlin.engine.ray.register` that every form shares, in order, up to and
// including the single instance `registry`.
void bind_registry(interop::Module &m);
// The declared parameters of `register`: `_class: Optional[Callable] = None`,
// `name: Optional[str] = None`.
interop::FunctionSpec register_spec(const interop::Module &m);
} // namespace register_

} // namespace quorlin::engine::ray
