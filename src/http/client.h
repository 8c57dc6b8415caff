// http::Client: the one HTTP client of the service, on libcurl.
//
// Each Client has an overall time limit per request that covers connecting,
// redirects (up to 10 are followed) and reading the whole reply. Requests
// are bound to a Context: when it ends the transfer is aborted and Do
// returns the context's error. By default the proxy comes from the usual
// environment variables (http_proxy, https_proxy, no_proxy, ...); SetProxy
// forces one proxy for every request, ignoring the environment and its
// exclusions. Connections are kept and reused across requests.
//
// A Client is safe for concurrent use once configured; SetProxy must be
// called before the first request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"

namespace http {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::optional<std::string> body;  // sent as it is, with Content-Length

  // Streaming upload instead of body: called to fill buf with up to n bytes;
  // returns the count (0 at the end) or an error. uploadSize is the exact
  // length announced in Content-Length.
  std::function<core::Result<size_t>(char* buf, size_t n)> upload;
  int64_t uploadSize = -1;

  // Streaming download: when set, the reply body of a final reply is handed
  // to it chunk by chunk instead of being kept in Response::body. An error
  // aborts the transfer and is returned by Do.
  std::function<core::Status(std::string_view chunk)> sink;
};

struct Response {
  int status = 0;
  std::string statusText;  // code, blank, reason phrase: "404 Not Found"
  std::vector<Header> headers;
  std::string body;
  int64_t contentLength = -1;  // announced length, -1 when none

  // The first header of that name (case-insensitive), or empty.
  std::string Get(std::string_view name) const;
};

class Client {
 public:
  explicit Client(std::chrono::milliseconds timeout);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Forces every request through this proxy URL.
  void SetProxy(std::string proxyURL);

  // Sends the request and reads the reply. Transport failures (resolution,
  // connection, TLS, the time limit, cancellation) come back as errors;
  // any HTTP status is a Response.
  core::Result<Response> Do(const core::Context& ctx, const Request& req) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
