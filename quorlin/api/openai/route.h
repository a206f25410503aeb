// What the "/v1" route modules share: declaring a POST route on a module's router, and the
// handler that forwards a validated body to its service's Serve handle.
#pragma once

#include "extension/interop.h"

namespace quorlin::api::openai {

namespace py = pybind11;

struct RouteSpec {
  const char *router;   // module-level name of the router the route goes on
  const char *path;     // path within that router
  const char *tag;      // the route's own tag
  const char *handler;  // handler name, which the API description publishes
  const char *request;  // module-level name of the request model
  const char *response; // module-level name of the response model; none when null
};

// `@<router>.post(path, tags=[tag], response_model=<response>)` applied to `handler`; binds
// and returns what the decorator gives back (the handler itself). Without a response model the
// keyword is left out, so the web framework takes the handler's return annotation instead.
py::object declare_post(interop::Module &m, const RouteSpec &route, py::object handler);

// `async def <handler>(request: <request>) -> <response>:
//      return await get_handle_by_name(<service>).remote(request)`, declared as above.
py::object forwarding_route(interop::Module &m, const RouteSpec &route, const char *service);

} // namespace quorlin::api::openai
