/*
 * Composes requests from the shared base URL and headers, then leaves all network work to the
 * Client, whose results and errors pass through unchanged.
 */
#include "http/endpoint.h"

namespace http {

Request Endpoint::Build(std::string_view method, std::string_view path, std::string_view accept,
                        const std::string* jsonBody) const {
  Request req;
  req.method = std::string(method);
  // No slash is inserted and nothing is escaped here, so path must begin with "/" and arrive
  // already escaped.
  req.url = baseURL + std::string(path);
  if (!accept.empty()) req.headers.push_back({"Accept", std::string(accept)});
  req.headers.insert(req.headers.end(), headers.begin(), headers.end());
  if (jsonBody) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *jsonBody;
  }
  return req;
}

core::Result<Response> Endpoint::Send(const core::Context& ctx, const Request& req) const {
  return client->Do(ctx, req);
}

core::Result<OpenResponse> Endpoint::Open(const core::Context& ctx, Request req) const {
  return client->Open(ctx, std::move(req));
}

}  // namespace http
