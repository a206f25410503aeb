#include "extension/module_table.h"

#include <cstring>

// Module bodies, one per source file at the mirrored path. A form's variant body is declared
// beside the base body it replaces.
namespace quorlin {
void body(interop::Module &m);
namespace schema::config {
void body(interop::Module &m);
}
namespace schema::openai {
void body(interop::Module &m);
}
namespace engine::ray::register_ {
void body(interop::Module &m);
}
namespace engine::ray::importer {
void body(interop::Module &m);
}
namespace engine::ray::utils {
void body(interop::Module &m);
}
namespace engine::ray::manager {
void body(interop::Module &m);
}
namespace engine::ray::deployments::example {
void body(interop::Module &m);
}
} // namespace quorlin

namespace quorlin::extension {

namespace {

// A subpackage whose `__init__` binds nothing.
void empty_package(interop::Module &) {}

const ModuleRow kModules[] = {
    {"quorlin.schema", true, empty_package},
    {"quorlin.schema.config", false, schema::config::body},
    {"quorlin.schema.openai", false, schema::openai::body},
    {"quorlin.engine", true, empty_package},
    {"quorlin.engine.ray", true, empty_package},
    {"quorlin.engine.ray.register", false, engine::ray::register_::body},
    {"quorlin.engine.ray.importer", false, engine::ray::importer::body},
    {"quorlin.engine.ray.utils", false, engine::ray::utils::body},
    {"quorlin.engine.ray.manager", false, engine::ray::manager::body},
    {"quorlin.engine.ray.common", true, empty_package},
    {"quorlin.engine.ray.deployments", true, empty_package},
    {"quorlin.engine.ray.deployments.example", false, engine::ray::deployments::example::body},
    {"quorlin.api", true, empty_package},
    {"quorlin.api.openai", true, empty_package},
};

} // namespace

const ModuleRow *find_module(const std::string &name) {
  for (const ModuleRow &row : kModules) {
    if (name == row.name) {
      return &row;
    }
  }
  return nullptr;
}

void run_root_body(interop::Module &m) { quorlin::body(m); }

} // namespace quorlin::extension
