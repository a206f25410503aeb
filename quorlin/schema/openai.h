// Pieces of quorlin.schema.openai that every form of the module shares.
#pragma once

#include "extension/interop.h"

namespace quorlin::schema::openai {

// The five example bodies, bound in order.
void bind_example_models(interop::Module &m);

} // namespace quorlin::schema::openai
