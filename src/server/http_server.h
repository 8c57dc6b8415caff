// HttpServer: the HTTP/1.1 server of the service, on Boost.Beast and Asio:
// the listener and its connections (server/session.h).
//
// Connections are asynchronous (a slow client costs a socket, not a thread);
// one io_context is run by a few threads, and each connection's steps run on
// a strand of their own. The handler runs on an I/O thread with the whole
// request read (header and body) and fills in a Response, which the server
// then writes; handlers must therefore be short (store calls, not syncs).
// One that has to wait on other services defers its answer
// (Response::Defer): the connection then waits without a thread, and Serve
// does not return before every deferred answer is sent or dropped.
//
// Limits that keep one client from holding others up (all in
// HttpServerOptions): a deadline for a whole request header that trickled
// bytes do not extend, an idle limit for a keep-alive connection waiting for
// its next request, deadlines for the body and for the reply, a header size
// cap (431) and a body size cap (413). Requests that are not valid HTTP get a
// plain-text 4xx and the connection is closed (server/request_parser.h).
//
// Listen, Serve and Shutdown may be called from different threads; the
// handler is called concurrently from the I/O threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/status.h"
#include "server/message.h"

namespace server {

struct HttpServerOptions {
  // A whole request header must arrive within this time from its first byte
  // (for the first request of a connection: from the accept).
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // How long a keep-alive connection may wait for its next request.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // Deadlines for reading a whole body and for writing a whole reply.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(60);
  // Request line and header fields together; beyond: 431.
  size_t maxHeaderBytes = 16 * 1024;
  // Beyond: 413.
  uint64_t maxBodyBytes = 8 * 1024 * 1024;
  // Threads that run the io_context inside Serve (the caller is one of them).
  int threads = 4;
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, HttpServerOptions opts = {});
  // Closes whatever is still open. Serve must have returned.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens. Address forms: ":8096" (every interface, IPv6 and
  // IPv4, or IPv4 alone on a host without IPv6), "host:8096" (a host name
  // binds its first IPv4 address, if it has one, as Go's net.Listen does),
  // "[::1]:8096"; port 0 (or empty) lets the OS pick. Raises the process's
  // open-file limit to its hard limit first. Errors read like "listen tcp
  // ADDR: bind: address already in use", or for an address that cannot be
  // used at all as server/address.h says.
  core::Status Listen(std::string_view addr);
  // The bound port (after Listen).
  uint16_t Port() const;

  // Accepts and serves until Shutdown; blocks. Ok after an orderly
  // shutdown (also when Shutdown came first); an error when not listening.
  core::Status Serve();

  // Stops accepting, closes connections waiting for a request, lets
  // requests in progress finish (their connections then close; deferred
  // answers count as in progress) and returns when none is left. When ctx
  // ends first, every connection is closed at once, the contexts of the
  // deferred answers end, and ctx's error is returned.
  core::Status Shutdown(const core::Context& ctx);

  struct Impl;  // shared with the connections, in server/http_server_impl.h

 private:
  std::shared_ptr<Impl> impl_;
};

// Raises RLIMIT_NOFILE's soft limit to the hard limit (best effort).
void RaiseOpenFileLimit();

}  // namespace server
