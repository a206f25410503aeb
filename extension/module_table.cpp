/*
 * Maps each dotted `quorlin.*` module name to the C++ function that fills that module, choosing
 * per build form between a base body and that form's variant. The bodies are declared here by
 * namespace, and the CPYTHON313_OR and CPYTHON310_OR macros pick which one each row names.
 * kModules holds the rows, and find_module scans them. The package root has no row: only
 * run_root_body fills it.
 */
#include "extension/module_table.h"

// Module bodies, one per source file at the mirrored path. A form's variant body is declared
// beside the base body it replaces.
namespace quorlin {
// The root body is reached only through run_root_body and never through a row, so
// find_module("quorlin") returns null.
void body(interop::Module &m);
namespace schema::config {
void body(interop::Module &m);
}
namespace schema::openai {
void body(interop::Module &m);
}
namespace engine::ray::common::embeddingx {
void body(interop::Module &m);
}
namespace engine::ray::deployments::embedding {
void body(interop::Module &m);
}
namespace engine::ray::deployments::reranker {
void body(interop::Module &m);
}
namespace api::utils {
void body(interop::Module &m);
}
namespace api::openai::example {
void body(interop::Module &m);
}
namespace api::openai::embedding {
void body(interop::Module &m);
}
namespace api::openai::reranker {
void body(interop::Module &m);
}
namespace api::openai::base {
void body(interop::Module &m);
}
namespace api::router {
void body(interop::Module &m);
}
namespace api::frontend {
void body(interop::Module &m);
}
namespace main {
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
#if defined(QUORLIN_FORM_CPYTHON313)
namespace variants::cpython313::schema::openai {
// These are declared only under QUORLIN_FORM_CPYTHON313, which is also the only case in which
// CPYTHON313_OR names the variants namespace, so a row never refers to an undeclared variant.
void body(interop::Module &m);
}
namespace variants::cpython313::engine::ray::deployments::embedding {
void body(interop::Module &m);
}
namespace variants::cpython313::engine::ray::deployments::reranker {
void body(interop::Module &m);
}
namespace variants::cpython313::engine::ray::register_ {
void body(interop::Module &m);
}
namespace variants::cpython313::api::openai::embedding {
void body(interop::Module &m);
}
#endif
#if defined(QUORLIN_FORM_CPYTHON310)
namespace variants::cpython310::engine::ray::deployments::example {
void body(interop::Module &m);
}
#endif
} // namespace quorlin

// The body a row gets in this build: the form's variant where the form has one.
#if defined(QUORLIN_FORM_CPYTHON313)
#define CPYTHON313_OR(variant, base) variants::cpython313::variant
#else
// Without the form, the preprocessor drops the variant argument and never compiles it. For
// example, CPYTHON313_OR(schema::openai::body, schema::openai::body) becomes schema::openai::body
// here and variants::cpython313::schema::openai::body under the form.
#define CPYTHON313_OR(variant, base) base
#endif
#if defined(QUORLIN_FORM_CPYTHON310)
// The same rule applies to the CPYTHON310 form, whose only variant is the deployments example
// body.
#define CPYTHON310_OR(variant, base) variants::cpython310::variant
#else
#define CPYTHON310_OR(variant, base) base
#endif

namespace quorlin::extension {

namespace {

// A subpackage whose `__init__` binds nothing.
void empty_package(interop::Module &) {}

// There is one row per served module: package rows (true) get empty_package and module rows get
// their body. find_module returns the first row with a matching name, so a repeated name would
// hide the later row.
const ModuleRow kModules[] = {
    {"quorlin.schema", true, empty_package},
    {"quorlin.schema.config", false, schema::config::body},
    {"quorlin.schema.openai", false,
     CPYTHON313_OR(schema::openai::body, schema::openai::body)},
    {"quorlin.engine", true, empty_package},
    {"quorlin.engine.ray", true, empty_package},
    {"quorlin.engine.ray.register", false,
     CPYTHON313_OR(engine::ray::register_::body, engine::ray::register_::body)},
    {"quorlin.engine.ray.importer", false, engine::ray::importer::body},
    {"quorlin.engine.ray.utils", false, engine::ray::utils::body},
    {"quorlin.engine.ray.manager", false, engine::ray::manager::body},
    {"quorlin.engine.ray.common", true, empty_package},
    {"quorlin.engine.ray.common.embeddingx", false, engine::ray::common::embeddingx::body},
    {"quorlin.engine.ray.deployments", true, empty_package},
    {"quorlin.engine.ray.deployments.embedding", false,
     CPYTHON313_OR(engine::ray::deployments::embedding::body,
                   engine::ray::deployments::embedding::body)},
    {"quorlin.engine.ray.deployments.reranker", false,
     CPYTHON313_OR(engine::ray::deployments::reranker::body,
                   engine::ray::deployments::reranker::body)},
    {"quorlin.engine.ray.deployments.example", false,
     CPYTHON310_OR(engine::ray::deployments::example::body,
                   engine::ray::deployments::example::body)},
    {"quorlin.api", true, empty_package},
    {"quorlin.api.openai", true, empty_package},
    {"quorlin.api.utils", false, api::utils::body},
    {"quorlin.api.openai.example", false, api::openai::example::body},
    {"quorlin.api.openai.embedding", false,
     CPYTHON313_OR(api::openai::embedding::body, api::openai::embedding::body)},
    {"quorlin.api.openai.reranker", false, api::openai::reranker::body},
    {"quorlin.api.openai.base", false, api::openai::base::body},
    {"quorlin.api.router", false, api::router::body},
    {"quorlin.api.frontend", false, api::frontend::body},
    {"quorlin.main", false, main::body},
};

} // namespace

const ModuleRow *find_module(const std::string &name) {
  // Linear scan that compares the string's contents with each row's C string. For example,
  // "quorlin.engine.ray" matches its package row and "quorlin.engine.ray.register" matches the
  // register_ body. The returned pointer points into the static table and stays valid for the
  // whole process.
  for (const ModuleRow &row : kModules) {
    if (name == row.name) {
      return &row;
    }
  }
  // Any name not in the table ends here, including the bare root and names that differ only in
  // case.
  return nullptr;
}

void run_root_body(interop::Module &m) { quorlin::body(m); }

} // namespace quorlin::extension
