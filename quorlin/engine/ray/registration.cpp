/*
 * Turns a service class into a DeploymentMetadata record: it reads the class's constructor
 * signature through inspect, sorts each parameter other than self into the required names or the
 * optional defaults, records a text annotation for each, wraps the class as a Ray Serve deployment
 * and stores the record in the shared registry. The application name is the lowercased class name,
 * an underscore and five random characters, so "TTS" becomes "tts_" plus five letters or digits,
 * and it differs between runs.
 */
#include "quorlin/engine/ray/registration.h"

namespace quorlin::engine::ray {

namespace py = pybind11;

py::object register_class(const interop::Module &m, py::handle cls, py::handle class_name) {
  // Read from the class, so the first parameter is the instance one.
  py::object init = cls.attr("__init__");
  py::object inspect = m.get("inspect");
  py::object parameters = inspect.attr("signature")(init).attr("parameters");
  py::object doc = inspect.attr("getdoc")(init);
  py::object docstring = interop::truthy(doc) ? doc : py::str("");
  py::object app_name =
      class_name.attr("lower")() + py::str("_") + m.get("get_random_string")(5);
  py::object record = m.get("DeploymentMetadata")(
      py::arg("docstring") = docstring, py::arg("name") = class_name, py::arg("app_name") = app_name);

  py::object empty = inspect.attr("Parameter").attr("empty");
  py::str self_name("self");
  for (py::handle item : parameters.attr("items")()) {
    py::object name = item[py::int_(0)];
    py::object parameter = item[py::int_(1)];
    if (interop::compare(name, Py_EQ, self_name)) {
      continue;
    }
    py::object annotation = parameter.attr("annotation");
    // A missing annotation becomes None, so it, like any falsy annotation, is written as "Any";
    // any other annotation is stored as its str, which for int is "<class 'int'>".
    if (!interop::compare(annotation, Py_NE, empty)) {
      annotation = py::none();
    }
    record.attr("annotations")[name] =
        interop::truthy(annotation) ? py::object(py::str(annotation)) : py::object(py::str("Any"));
    py::object default_value = parameter.attr("default");
    if (interop::compare(default_value, Py_EQ, empty)) {
      record.attr("required").attr("append")(name);
    } else {
      record.attr("optional")[name] = default_value;
    }
  }

  record.attr("deployment") = m.get("serve").attr("deployment")(cls);
  // Last, so a class whose description failed leaves no entry behind.
  m.get("registry").attr("add")(class_name, record);
  return record;
}

} // namespace quorlin::engine::ray
