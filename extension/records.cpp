/*
 * Builds Python classes at run time from C++ field lists. make_record fills a class namespace with
 * annotations, defaults and methods, then applies dataclasses.dataclass; make_model does the same
 * for a pydantic BaseModel subclass.
 */
#include "extension/records.h"

namespace quorlin::interop {

py::object make_record(const Module &m, const char *name, const std::vector<FieldSpec> &fields,
                       py::dict methods) {
  py::module_ dataclasses = py::module_::import("dataclasses");
  py::dict annotations;
  py::dict ns;
  // The same dict object is filled below, so the class's field order follows the order of
  // `fields`.
  ns["__annotations__"] = annotations;
  for (const FieldSpec &f : fields) {
    annotations[f.name] = f.annotation;
    // When both are set, the factory wins over the plain default.
    if (f.default_factory) {
      ns[f.name] = dataclasses.attr("field")(py::arg("default_factory") = f.default_factory);
    } else if (f.default_value) {
      ns[f.name] = f.default_value;
    }
  }
  for (auto item : methods) {
    ns[item.first] = item.second;
  }
  return dataclasses.attr("dataclass")(new_class(m, name, py::tuple(), ns));
}

py::object make_model(const Module &m, const char *name, const std::vector<ModelField> &fields) {
  py::module_ pydantic = py::module_::import("pydantic");
  py::dict annotations;
  py::dict ns;
  ns["__annotations__"] = annotations;
  for (const ModelField &f : fields) {
    annotations[f.name] = f.annotation;
    if (f.description) {
      ns[f.name] = pydantic.attr("Field")(py::ellipsis(), py::arg("description") = f.description);
    }
  }
  return new_class(m, name, py::make_tuple(pydantic.attr("BaseModel")), ns);
}

} // namespace quorlin::interop
