// http::Endpoint: how a service client (Gitea, GitHub) reaches its REST
// API: the base URL that request paths are appended to, the headers every
// request carries and the HTTP client that sends them. Both clients build
// their requests here, so the rules are the same for all: the URL is the
// base URL followed directly by the path, Accept comes first, a JSON body
// is announced as such and nothing else is added; the reply's status text
// is Response::statusText.
//
// A plain value, safe for concurrent use; the Client it points to must
// outlive it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/client.h"

namespace http {

struct Endpoint {
  std::string baseURL;          // without a trailing "/"
  std::vector<Header> headers;  // sent with every request, after Accept
  const Client* client = nullptr;

  // method on baseURL + path with Accept (unless empty), the common headers
  // and, when jsonBody is given, that body with Content-Type: application/json.
  Request Build(std::string_view method, std::string_view path, std::string_view accept,
                const std::string* jsonBody = nullptr) const;
  // The reply read whole, or the transport's error.
  core::Result<Response> Send(const core::Context& ctx, const Request& req) const;
  // The reply with its body left to read, or the transport's error.
  core::Result<OpenResponse> Open(const core::Context& ctx, Request req) const;
};

}  // namespace http
