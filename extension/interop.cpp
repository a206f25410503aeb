#include "extension/interop.h"

#include "extension/runtime.h"

#include <sstream>

namespace quorlin::interop {

namespace {

// One C++ callable behind a Python function. Instances are owned by Python (the table of
// natives in `quorlin._interop` and the closures of the functions that forward to them), so
// whatever Python references an implementation captures die with the interpreter.
struct NativeFunction {
  std::string key;
  Impl impl;
};

py::dict natives_table() { return runtime_module().attr("_natives"); }

NativeFunction resolve(const std::string &key) {
  py::dict table = natives_table();
  if (!table.contains(key)) {
    // Another process (a Serve replica unpickling a deployment) asks for a callable whose
    // module has not run yet: running the module's body registers it.
    auto colon = key.find(':');
    if (colon != std::string::npos) {
      py::module_::import(key.substr(0, colon).c_str());
    }
  }
  if (!table.contains(key)) {
    throw py::key_error("no native callable registered under '" + key + "'");
  }
  return table[key.c_str()].cast<NativeFunction &>();
}

std::string module_key(const Module &m) {
  // Running as the main program, a module's `__name__` is "__main__" but its spec keeps the
  // importable name, which is what another process must resolve.
  py::object spec = m.ns().contains("__spec__") ? py::object(m.ns()["__spec__"]) : py::object(py::none());
  if (!spec.is_none()) {
    return py::str(spec.attr("name"));
  }
  return m.name();
}

std::string param_list(const std::vector<Param> &params, bool for_call) {
  std::ostringstream out;
  bool star_written = false;
  for (size_t i = 0; i < params.size(); ++i) {
    const Param &p = params[i];
    if (i) {
      out << ", ";
    }
    if (for_call) {
      out << p.name; // collectors travel as one tuple / one dict
      continue;
    }
    switch (p.kind) {
    case ParamKind::positional_or_keyword:
      out << p.name;
      break;
    case ParamKind::var_positional:
      out << "*" << p.name;
      star_written = true;
      break;
    case ParamKind::keyword_only:
      if (!star_written) {
        out << "*, ";
        star_written = true;
      }
      out << p.name;
      break;
    case ParamKind::var_keyword:
      out << "**" << p.name;
      break;
    }
    // Defaults are set as objects afterwards; the text only needs a placeholder.
    if (p.default_value && (p.kind == ParamKind::positional_or_keyword ||
                            p.kind == ParamKind::keyword_only)) {
      out << "=None";
    }
  }
  return out.str();
}

std::string template_source(const FunctionSpec &spec, const std::string &name) {
  const std::string call = "_impl(" + param_list(spec.params, true) + ")";
  std::ostringstream src;
  src << "def _make(_impl):\n";
  if (spec.kind == Kind::async_generator) {
    src << "    from asyncio import sleep as _turn\n";
  }
  src << "    " << (spec.kind == Kind::plain ? "def " : "async def ") << name << "("
      << param_list(spec.params, false) << "):\n";
  switch (spec.kind) {
  case Kind::plain:
  case Kind::coroutine:
    src << "        return " << call << "\n";
    break;
  case Kind::awaiting:
    src << "        return await " << call << "\n";
    break;
  case Kind::async_generator:
    // The event loop gets one turn after each item: a consumer's cancellation (the client went
    // away) reaches the generator there, and other requests on the loop are served meanwhile.
    src << "        for _item in " << call << ":\n";
    src << "            yield _item\n";
    src << "            await _turn(0)\n";
    break;
  }
  src << "    return " << name << "\n";
  return src.str();
}

// `_make` for one signature shape, compiled once per process.
py::object template_maker(const std::string &source) {
  py::dict cache = runtime_module().attr("_templates");
  if (cache.contains(source)) {
    return cache[source.c_str()];
  }
  py::dict scope;
  scope["__builtins__"] = py::module_::import("builtins");
  py::exec(py::str(source), scope);
  py::object maker = scope["_make"];
  cache[source.c_str()] = maker;
  return maker;
}

} // namespace

void register_native_type(py::module_ &runtime) {
  py::class_<NativeFunction>(runtime, "NativeFunction")
      .def(py::init([](const std::string &key) { return resolve(key); }), py::arg("key"))
      .def("__call__", [](NativeFunction &self, const py::args &args) { return self.impl(args); })
      .def("__reduce__",
           [](py::object self) {
             return py::make_tuple(py::type::of(self),
                                   py::make_tuple(self.cast<NativeFunction &>().key));
           })
      .def("__repr__", [](const NativeFunction &self) {
        return "<native " + self.key + ">";
      });
}

py::object Module::get(const char *name) const {
  if (ns_.contains(name)) {
    return ns_[name];
  }
  py::object builtins = py::module_::import("builtins");
  if (py::hasattr(builtins, name)) {
    return builtins.attr(name);
  }
  PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
  throw py::error_already_set();
}

void Module::from_import(const char *module, std::initializer_list<const char *> names) {
  py::module_ mod = py::module_::import(module);
  for (const char *name : names) {
    if (py::hasattr(mod, name)) {
      ns_[name] = mod.attr(name);
      continue;
    }
    // `from package import submodule` loads the submodule when the package lacks the name.
    std::string sub = std::string(module) + "." + name;
    try {
      ns_[name] = py::module_::import(sub.c_str());
    } catch (py::error_already_set &e) {
      if (!e.matches(PyExc_ModuleNotFoundError)) {
        throw;
      }
      raise_in_handler(PyExc_ImportError,
                       std::string("cannot import name '") + name + "' from '" + module + "'",
                       e);
    }
  }
}

py::object Module::import(const char *module, const char *alias) {
  py::module_ mod = py::module_::import(module);
  if (alias) {
    ns_[alias] = mod;
    return std::move(mod);
  }
  std::string top(module);
  top = top.substr(0, top.find('.'));
  py::object top_mod = py::module_::import(top.c_str());
  ns_[top.c_str()] = top_mod;
  return top_mod;
}

py::object import_attr(const char *module, const char *name) {
  return py::module_::import(module).attr(name);
}

py::object native(const std::string &key, Impl impl) {
  py::object fn = py::cast(NativeFunction{key, std::move(impl)});
  natives_table()[key.c_str()] = fn;
  return fn;
}

py::object function(const Module &m, const FunctionSpec &spec, Impl impl) {
  const std::string name = spec.qualname.substr(spec.qualname.rfind('.') + 1);
  py::object maker = template_maker(template_source(spec, name));
  py::object made = maker(native(module_key(m) + ":" + spec.qualname, std::move(impl)));

  py::list defaults;
  py::dict kwdefaults;
  py::dict annotations;
  for (const Param &p : spec.params) {
    if (p.default_value) {
      if (p.kind == ParamKind::keyword_only) {
        kwdefaults[p.name.c_str()] = p.default_value;
      } else {
        defaults.append(p.default_value);
      }
    }
    if (p.annotation) {
      annotations[p.name.c_str()] = p.annotation;
    }
  }
  if (spec.returns) {
    annotations["return"] = spec.returns;
  }

  py::object code = made.attr("__code__");
  if (m.ns().contains("__file__") && !m.ns()["__file__"].is_none()) {
    code = code.attr("replace")(py::arg("co_filename") = m.ns()["__file__"]);
  }
  // 3.11+ code objects carry their own qualified name (tracebacks, profilers): not the
  // template's "_make.<locals>.f".
  if (py::hasattr(code, "co_qualname")) {
    code = code.attr("replace")(py::arg("co_qualname") = spec.qualname);
  }
  py::object fn = import_attr("types", "FunctionType")(
      code, m.ns(), py::str(name),
      defaults.empty() ? py::object(py::none()) : py::object(py::tuple(defaults)),
      made.attr("__closure__"));
  if (!kwdefaults.empty()) {
    fn.attr("__kwdefaults__") = kwdefaults;
  }
  fn.attr("__annotations__") = annotations;
  fn.attr("__qualname__") = spec.qualname;
  fn.attr("__doc__") = spec.doc ? py::object(py::str(spec.doc)) : py::object(py::none());
  return fn;
}

py::object new_class(const Module &m, const std::string &qualname, py::tuple bases,
                     py::dict namespace_, py::dict keywords) {
  const std::string name = qualname.substr(qualname.rfind('.') + 1);
  py::object module_name = m.ns()["__name__"];
  py::cpp_function exec_body([module_name, qualname, namespace_](py::object ns) {
    ns["__module__"] = module_name;
    ns["__qualname__"] = qualname;
    for (auto item : namespace_) {
      ns[item.first] = item.second;
    }
  });
  return import_attr("types", "new_class")(py::str(name), bases, keywords, exec_body);
}

py::object call_spread(py::handle callable, py::handle mapping, py::tuple args) {
  // The interpreter itself does the spreading, so a mapping it refuses gets its own message,
  // which names the callable differently from one version to the next.
  py::object spread = template_maker("def _make():\n"
                                     "    def _spread(_f, _a, _k):\n"
                                     "        return _f(*_a, **_k)\n"
                                     "    return _spread\n")();
  return spread(callable, args, mapping);
}

py::object relay_stream(py::object stream) {
  // `_finished` tells an early stop (the consumer closed the relay or was cancelled while it
  // waited for an item) from the end of the stream or its own error.
  py::object relay = template_maker("def _make():\n"
                                    "    async def _relay(_stream):\n"
                                    "        _finished = False\n"
                                    "        try:\n"
                                    "            async for _item in _stream:\n"
                                    "                yield _item\n"
                                    "            _finished = True\n"
                                    "        finally:\n"
                                    "            if not _finished:\n"
                                    "                _stream.cancel()\n"
                                    "    return _relay\n")();
  return relay(stream);
}

bool contains(py::handle container, py::handle value) {
  int found = PySequence_Contains(container.ptr(), value.ptr());
  if (found < 0) {
    throw py::error_already_set();
  }
  return found == 1;
}

bool compare(py::handle a, int op, py::handle b) {
  py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(a.ptr(), b.ptr(), op));
  if (!result) {
    throw py::error_already_set();
  }
  return truthy(result);
}

namespace {

// `__exit__(type, value, traceback)` for the exception that left a with-block's body; true when
// it asks for the exception to be suppressed.
bool exit_with(const py::object &exit, py::error_already_set &e) {
  py::object value = e.value();
  return truthy(exit(py::type::of(value), value, py::getattr(value, "__traceback__", py::none())));
}

} // namespace

void with_block(py::object manager, const std::function<void(py::object)> &body) {
  py::object exit = manager.attr("__exit__");
  py::object entered = manager.attr("__enter__")();
  try {
    body(entered);
  } catch (py::error_already_set &e) {
    if (!exit_with(exit, e)) {
      throw;
    }
    return;
  } catch (...) {
    // A C++ exception: `__exit__` sees the Python exception it becomes at the boundary, and
    // that exception is what leaves the block.
    py::detail::try_translate_exceptions();
    py::error_already_set e;
    if (!exit_with(exit, e)) {
      throw e;
    }
    return;
  }
  exit(py::none(), py::none(), py::none());
}

bool truthy(py::handle value) {
  int result = PyObject_IsTrue(value.ptr());
  if (result < 0) {
    throw py::error_already_set();
  }
  return result == 1;
}

void raise_exception(py::handle exception) {
  PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exception.ptr())), exception.ptr());
  throw py::error_already_set();
}

void raise_in_handler(py::handle type, const std::string &message,
                      py::error_already_set &caught) {
  py::object exc = py::reinterpret_borrow<py::object>(type)(message);
  py::object context = caught.value();
  // SetContext steals the reference; keep ours alive for the duration.
  PyException_SetContext(exc.ptr(), context.inc_ref().ptr());
  // Restore rather than SetObject: the latter would chain onto whatever exception the
  // interpreter happens to be handling instead of the one caught here.
  py::object exc_type = py::type::of(exc);
  PyErr_Restore(exc_type.release().ptr(), exc.release().ptr(), nullptr);
  throw py::error_already_set();
}

void expect_args(const py::args &args, size_t count, const char *what) {
  if (args.size() != count) {
    throw py::type_error(std::string(what) + " expects " + std::to_string(count) +
                         " arguments, got " + std::to_string(args.size()));
  }
}

} // namespace quorlin::interop
