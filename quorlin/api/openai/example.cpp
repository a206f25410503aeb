// quorlin.api.openai.example: the routes of the three example services.
#include "quorlin/api/openai/route.h"

namespace quorlin::api::openai::example {

using interop::FunctionSpec;
using interop::Kind;
using interop::Module;

namespace {

// The stream is handed on as it comes: each item the service yields goes out as one chunk.
// A client that goes away cancels the request in the replica, which would otherwise produce
// the rest of the stream for nobody.
py::object stream_example(const Module &m, py::object request) {
  py::object handler = m.get("get_handle_by_name")("ExampleStream", py::arg("stream") = true);
  py::object response = handler.attr("remote")(request);
  return m.get("StreamingResponse")(interop::relay_stream(response),
                                    py::arg("media_type") = "text/event-stream");
}

} // namespace

void body(Module &m) {
  m.from_import("fastapi", {"APIRouter"});
  m.from_import("quorlin.schema.openai",
                {"ExampleReq", "ExampleRes", "ExampleStreamReq", "ExampleParamsReq",
                 "ExampleParamsRes"});
  m.from_import("quorlin.api.utils", {"get_handle_by_name"});
  m.from_import("fastapi.responses", {"StreamingResponse"});
  m.bind("example_router", m.get("APIRouter")());

  forwarding_route(m, {"example_router", "/example", "Example", "run_example", "ExampleReq",
                       "ExampleRes"},
                   "Example");
  declare_post(
      m,
      {"example_router", "/example_stream", "Example", "run_example_stream", "ExampleStreamReq",
       nullptr},
      interop::function(
          m,
          FunctionSpec{Kind::coroutine,
                       "run_example_stream",
                       {interop::param("request", m.get("ExampleStreamReq"))},
                       m.get("StreamingResponse")},
          interop::arity<1>("run_example_stream",
                            [m](py::object request) { return stream_example(m, request); })));
  forwarding_route(m, {"example_router", "/example_params", "Example", "run_example_params",
                       "ExampleParamsReq", "ExampleParamsRes"},
                   "ExampleWithParams");
}

} // namespace quorlin::api::openai::example
