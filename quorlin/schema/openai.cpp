// quorlin.schema.openai: the request and response bodies of the HTTP API.
#include "quorlin/schema/openai.h"

#include "extension/records.h"

namespace quorlin::schema::openai {

namespace py = pybind11;
using interop::builtin;
using interop::make_model;
using interop::Module;

// Binds the five example bodies in a fixed order, each with one described field; every field is
// text except the stream request's integer count.
void bind_example_models(Module &m) {
  py::object str = builtin("str");
  m.bind("ExampleReq", make_model(m, "ExampleReq", {{"text", str, "text of the example request"}}));
  m.bind("ExampleRes",
         make_model(m, "ExampleRes", {{"text", str, "text of the example response"}}));
  m.bind("ExampleStreamReq",
         make_model(m, "ExampleStreamReq",
                    {{"count", builtin("int"),
                      "number of times to loop in the example stream request"}}));
  m.bind("ExampleParamsReq",
         make_model(m, "ExampleParamsReq", {{"text", str, "text of the example params request"}}));
  m.bind("ExampleParamsRes", make_model(m, "ExampleParamsRes",
                                        {{"text", str, "text of the example params response"}}));
}

// The typing import has to come before the first m.get("List") or m.get("Union") below, and each
// data model is bound before the response that looks it up by name.
void body(Module &m) {
  m.from_import("pydantic", {"BaseModel", "Field"});
  m.from_import("typing", {"List", "Union"});
  bind_example_models(m);

  py::object str = builtin("str");
  // Built once and shared by the embedding input and the reranker documents.
  py::object list_of_str = m.get("List")[str];
  // The input accepts either one text or a list of texts, so "hello" and ["a", "b"] both validate.
  m.bind("EmbeddingReq",
         make_model(m, "EmbeddingReq",
                    {{"model", str, "model name for the embedding request"},
                     {"input", m.get("Union")[py::make_tuple(str, list_of_str)],
                      "text of the embedding request"}}));
  m.bind("RerankerReq", make_model(m, "RerankerReq",
                                   {{"model", str, "model name for the reranker request"},
                                    {"query", str, "query of the reranker request"},
                                    {"documents", list_of_str, "documents of the reranker request"}}));
  // Unlike the request fields, these two-element entries carry no description.
  m.bind("EmbeddingData",
         make_model(m, "EmbeddingData", {{"embedding", m.get("List")[builtin("float")]}}));
  // Looks up EmbeddingData by name, so it must already be bound; a response is a list of such
  // items plus the model name.
  m.bind("EmbeddingRes", make_model(m, "EmbeddingRes",
                                    {{"data", m.get("List")[m.get("EmbeddingData")]},
                                     {"model", str}}));
  // Each result pairs a document's integer index with its float score.
  m.bind("RerankerData", make_model(m, "RerankerData",
                                    {{"index", builtin("int"), "index of the reranker response"},
                                     {"score", builtin("float"), "score of the reranker response"}}));
  m.bind("RerankerRes", make_model(m, "RerankerRes",
                                   {{"results", m.get("List")[m.get("RerankerData")],
                                     "scores of the reranker response"}}));
}

} // namespace quorlin::schema::openai
