// The package's table of contents: every `quorlin.*` module the finder serves, with the body
// that fills it.
#pragma once

#include "extension/interop.h"

namespace quorlin::extension {

using Body = void (*)(interop::Module &);

struct ModuleRow {
  const char *name;
  bool is_package;
  Body body;
};

// The row of a dotted name, or null when the package has no such module.
const ModuleRow *find_module(const std::string &name);

// The root body, run by the module-init function.
void run_root_body(interop::Module &m);

} // namespace quorlin::extension
