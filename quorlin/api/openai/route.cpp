/*
 * Turns a RouteSpec into a decorated POST route. declare_post looks up the router and models by
 * their module-level names and binds the decorated handler under its name. forwarding_route first
 * builds an async handler that fetches the service's Serve handle and awaits its remote call.
 * Every name the spec uses, and get_handle_by_name, must already be bound in the module.
 */
#include "quorlin/api/openai/route.h"

#include <string>

namespace quorlin::api::openai {

using interop::FunctionSpec;
using interop::Kind;
using interop::Module;

py::object declare_post(Module &m, const RouteSpec &route, py::object handler) {
  py::list tags;
  tags.append(py::str(route.tag));
  py::object post = m.get(route.router).attr("post");
  py::object decorator = route.response
                             ? post(route.path, py::arg("tags") = tags,
                                    py::arg("response_model") = m.get(route.response))
                             : post(route.path, py::arg("tags") = tags);
  return m.bind(route.handler, decorator(handler));
}

py::object forwarding_route(Module &m, const RouteSpec &route, const char *service) {
  // The handle is looked up on every request: applications come and go with Ray Serve.
  py::object handler = interop::function(
      m,
      FunctionSpec{Kind::awaiting,
                   route.handler,
                   {interop::param("request", m.get(route.request))},
                   m.get(route.response)},
      interop::arity<1>(route.handler, [m, name = std::string(service)](py::object request) {
        return m.get("get_handle_by_name")(name).attr("remote")(request);
      }));
  return declare_post(m, route, handler);
}

} // namespace quorlin::api::openai
