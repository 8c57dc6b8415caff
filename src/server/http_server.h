// HttpServer: the HTTP/1.1 server of the service, on Boost.Beast and Asio.
//
// Connections are asynchronous (a slow client costs a socket, not a thread);
// one io_context is run by a few threads, and each connection's steps run on
// a strand of their own. The handler runs on an I/O thread with the whole
// request read (header and body) and fills in a Response, which the server
// then writes; handlers must therefore be short (store calls, not syncs).
//
// Limits that keep one client from holding others up (all in
// HttpServerOptions): a deadline for a whole request header that trickled
// bytes do not extend, an idle limit for a keep-alive connection waiting for
// its next request, deadlines for the body and for the reply, a header size
// cap (431) and a body size cap (413). Requests that are not valid HTTP get a
// plain-text 4xx and the connection is closed.
//
// Request and Response are plain values, so handlers can be driven without
// a socket (NewRequest builds a request the way the server would).
//
// Listen, Serve and Shutdown may be called from different threads; the
// handler is called concurrently from the I/O threads.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/status.h"

namespace api {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;    // the request target as sent
  std::string rawPath;   // path part of the target, percent-escapes as sent ("" for "*")
  std::string path;      // rawPath with its percent-escapes decoded
  std::string rawQuery;  // after "?", as sent, without the "?"
  int version = 11;      // 10 or 11
  Headers headers;       // in the order received
  std::string body;
  std::string remoteAddr;  // "ip:port" of the peer, empty when not from a socket

  // Path parameters, set by the Router for the matched pattern: the
  // segment with its percent-escapes decoded.
  std::vector<std::pair<std::string, std::string>> pathValues;

  // The first header of that name (case-insensitive), or empty. Values come
  // without leading or trailing blanks.
  std::string_view Header(std::string_view name) const;
  // The path parameter of that name, or empty.
  std::string_view PathValue(std::string_view name) const;
  // The first value of a query parameter ("+" and %XX decoded), or empty;
  // pairs that do not decode, or whose key holds ";", are skipped.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;

  // Replaces every header of that name (case-insensitive) by one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first header of that name, or empty.
  std::string_view Get(std::string_view name) const;
};

// A handler fills in the response; it may annotate the request (the Router
// sets pathValues). It runs on an I/O thread and must not block for long.
using Handler = std::function<void(Request&, Response&)>;

// Splits a request target into rawPath, path and rawQuery, as the server
// does before calling the handler. Origin form ("/p?q"), absolute form
// ("http://h/p?q"), "*" and, for CONNECT, authority form are accepted; a bad
// percent-escape in the path or any other form is an error.
core::Status SetTarget(Request& req, std::string_view target);

// A request as the server would hand it over; the target must be valid.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {},
                   Headers headers = {});

// Go's plain-text error answer: status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text followed by a newline.
void PlainError(Response& resp, int status, std::string_view text);

// The standard text of a status code ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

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
  // IPv4), "host:8096", "[::1]:8096"; port 0 (or empty) lets the OS pick.
  // Raises the process's open-file limit to its hard limit first. Errors
  // read like "listen tcp ADDR: bind: address already in use".
  core::Status Listen(std::string_view addr);
  // The bound port (after Listen).
  uint16_t Port() const;

  // Accepts and serves until Shutdown; blocks. Ok after an orderly
  // shutdown (also when Shutdown came first); an error when not listening.
  core::Status Serve();

  // Stops accepting, closes connections waiting for a request, lets
  // requests in progress finish (their connections then close) and returns
  // when none is left. When ctx ends first, every connection is closed at
  // once and ctx's error is returned.
  core::Status Shutdown(const core::Context& ctx);

  struct Impl;  // shared with the connections, in http_server.cpp

 private:
  std::shared_ptr<Impl> impl_;
};

// Raises RLIMIT_NOFILE's soft limit to the hard limit (best effort).
void RaiseOpenFileLimit();

}  // namespace api
