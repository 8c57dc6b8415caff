// http::Client: the one HTTP client of the service, on libcurl.
//
// Each Client has an overall time limit per request that covers connecting,
// redirects (up to 10 are followed) and reading the whole reply, also when
// the reply is read later through a BodyStream. Requests are bound to a
// Context: when it ends the transfer is aborted and the call (or the next
// read of an open body) returns the context's error. By default the proxy
// comes from the usual environment variables (http_proxy, https_proxy,
// no_proxy, ...); SetProxy forces one proxy for every request, ignoring the
// environment and its exclusions. Connections are kept and reused across
// requests.
//
// Redirects keep the original platform's rule that callers rely on to keep
// a token with its service: an Authorization header set by the caller is
// not passed on once a redirect leads to another host (or another port or
// scheme of it), so a service token does not reach the storage host that a
// download is sent to.
//
// A Client is safe for concurrent use once configured; SetProxy must be
// called before the first request. A BodyStream belongs to one thread at a
// time and may outlive the Client that opened it.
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
#include "http/reader.h"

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
  // length announced in Content-Length: a source that ends sooner, or that
  // has more, fails the request instead of sending a body of another length.
  std::function<core::Result<size_t>(char* buf, size_t n)> upload;
  int64_t uploadSize = -1;

  // Streaming download: when set, the reply body of a final reply is handed
  // to it chunk by chunk instead of being kept in Response::body. An error
  // aborts the transfer and is returned by Do.
  std::function<core::Status(std::string_view chunk)> sink;
};

// Status line and headers of the final reply (after redirects).
struct ResponseHead {
  int status = 0;
  std::string statusText;  // code, blank, reason phrase: "404 Not Found"
  std::vector<Header> headers;
  int64_t contentLength = -1;  // announced length, -1 when none

  // The first header of that name (case-insensitive), or empty.
  std::string Get(std::string_view name) const;
};

struct Response : ResponseHead {
  std::string body;
};

namespace detail {
class Transfer;
}

// The body of a reply still on the wire, read by the caller. Reading drives
// the transfer: what the server sends waits in a small buffer (and then in
// the socket) until it is read, so a body of any size costs bounded memory.
// Close (or the destructor) ends the transfer at once, read or not; a
// connection left in the middle of a body is not reused.
class BodyStream final : public Reader {
 public:
  ~BodyStream() override;
  BodyStream(const BodyStream&) = delete;
  BodyStream& operator=(const BodyStream&) = delete;

  // Transport failures, the time limit and the end of the request's context
  // come back as errors, after the bytes that arrived before them.
  core::Result<size_t> Read(char* buf, size_t n) override;
  // Reads the rest and drops it; the connection can then be reused.
  core::Status Drain();
  void Close();

 private:
  friend class Client;
  explicit BodyStream(std::unique_ptr<detail::Transfer> t);
  std::unique_ptr<detail::Transfer> t_;
};

struct OpenResponse : ResponseHead {
  std::unique_ptr<BodyStream> body;  // never null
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

  // Sends the request and returns once the final reply's head is in, with
  // its body left for the caller to read. Errors as for Do; req.sink is not
  // used.
  core::Result<OpenResponse> Open(const core::Context& ctx, Request req) const;

 private:
  friend class detail::Transfer;
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace http
