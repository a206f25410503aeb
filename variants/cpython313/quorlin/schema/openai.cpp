// quorlin.schema.openai as the CPython 3.13 build carries it: the example bodies as everywhere,
// and one-member bodies for the embedding and reranking services.
#include "quorlin/schema/openai.h"

#include "extension/records.h"

namespace quorlin::variants::cpython313::schema::openai {

namespace py = pybind11;
using interop::builtin;
using interop::make_model;
using interop::Module;

// Binds the same shared example bodies, then the service bodies as single-field models.
void body(Module &m) {
  m.from_import("pydantic", {"BaseModel", "Field"});
  // Any is imported here because the two responses leave their single field unchecked.
  m.from_import("typing", {"List", "Union", "Any"});
  quorlin::schema::openai::bind_example_models(m);

  py::object str = builtin("str");
  // Subscripted twice below: list[str] for a list of texts, list[list[str]] for a list of such
  // lists.
  py::object list = m.get("List");
  m.bind("EmbeddingReq", make_model(m, "EmbeddingReq",
                                    {{"text", m.get("Union")[py::make_tuple(str, list[str])],
                                      "text of the embedding request"}}));
  // The text is a list of string lists, such as [["q", "d1"], ["q", "d2"]], with no fixed inner
  // length.
  m.bind("RerankerReq",
         make_model(m, "RerankerReq", {{"text", list[list[str]], "text of the reranker request"}}));
  m.bind("EmbeddingRes", make_model(m, "EmbeddingRes", {{"features", m.get("Any"),
                                                         "features of the embedding response"}}));
  m.bind("RerankerRes", make_model(m, "RerankerRes",
                                   {{"scores", m.get("Any"), "scores of the reranker response"}}));
}

} // namespace quorlin::variants::cpython313::schema::openai
