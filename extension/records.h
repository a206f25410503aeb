// Builders for the two kinds of record the package defines: data classes (configuration) and
// pydantic models (HTTP bodies).
#pragma once

#include "extension/interop.h"

namespace quorlin::interop {

struct FieldSpec {
  const char *name;
  py::object annotation;
  py::object default_value{};   // no default when null
  py::object default_factory{}; // `field(default_factory=...)` when set
};

// `@dataclass class <name>:` with the fields in order, then the given methods.
py::object make_record(const Module &m, const char *name, const std::vector<FieldSpec> &fields,
                       py::dict methods = py::dict());

struct ModelField {
  const char *name;
  py::object annotation;
  const char *description = nullptr; // `Field(..., description=...)` when set, else bare
};

// `class <name>(BaseModel):` with required fields only; works under pydantic 1 and 2.
py::object make_model(const Module &m, const char *name, const std::vector<ModelField> &fields);

} // namespace quorlin::interop
