// Request, Response and Handler: an HTTP exchange as plain values, and the
// parsing of a request target into its path and query.
//
// Values only, no sockets: a handler can be driven in-process with a request
// from NewRequest, exactly as the server would hand it over. A Request or
// Response is used by one thread at a time; a Reply (Response::Defer) may be
// sent from any thread.
//
// Two behaviours of Go's net/http (1.22) are kept, because the original
// service answered with them and clients and tests depend on the results:
//   - SetTarget reads a target as url.ParseRequestURI does: origin form
//     ("/p?q"), absolute form ("http://h/p?q"), "*" and, for CONNECT, the
//     authority form; anything else, or a bad percent-escape in the path, is
//     an error (the server answers 400).
//   - Query reads the query as url.ParseQuery does: pairs split on "&", "+"
//     and %XX decoded, a pair that does not decode or whose key holds ";"
//     skipped, the first value of a key counts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/status.h"

namespace server {

class Reply;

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
  // The pattern of the route that took the request, as registered; set by
  // the Router (valid while it lives), empty when the Router answered
  // itself (404, 405, a redirect).
  std::string_view pattern;

  // The first header of that name (case-insensitive), or empty. Values come
  // without leading or trailing blanks.
  std::string_view Header(std::string_view name) const;
  // The path parameter of that name, or empty.
  std::string_view PathValue(std::string_view name) const;
  // The first value of a query parameter, decoded, or empty.
  std::string Query(std::string_view name) const;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // A body shared with other replies instead of body: a rendering kept for
  // many requests goes out without a copy for each (with thousands of
  // mirrors the listing is megabytes, and concurrent listings would hold a
  // copy apiece). When set, body is ignored.
  std::shared_ptr<const std::string> sharedBody;

  // The body as sent: sharedBody's when set, else body.
  std::string_view Body() const { return sharedBody ? std::string_view(*sharedBody) : body; }

  // Replaces every header of that name (case-insensitive) by one.
  void Set(std::string_view name, std::string value);
  void Del(std::string_view name);
  // The first header of that name, or empty.
  std::string_view Get(std::string_view name) const;

  // Takes the answer out of the handler's hands, for a handler whose work
  // waits on other services for seconds and must not hold an I/O thread
  // meanwhile: it hands the Reply to a thread of its own and returns at
  // once; the connection waits (without a thread) until the Reply is sent.
  // Whatever the handler leaves in this Response is then ignored. Null when
  // whoever runs the handler cannot take a later answer (a handler driven
  // in-process): the handler answers here, as usual. Only the handler
  // calls it, while it runs; calling it again gives the same Reply.
  std::shared_ptr<Reply> Defer();

  // Set by the server before the handler runs: makes the Reply of Defer.
  std::function<std::shared_ptr<Reply>()> deferrer;
};

// The answer to a request, sent later and from any thread (Response::Defer).
class Reply {
 public:
  virtual ~Reply() = default;
  // Ends once the connection no longer waits for this answer (the server's
  // shutdown deadline passed): the work behind it should stop then.
  virtual const core::Context& context() const = 0;
  // Sends resp as the answer. Only the first call counts. A Reply dropped
  // without being sent closes its connection.
  virtual void Send(Response resp) = 0;
};

// A handler fills in the response; it may annotate the request (the Router
// sets pathValues). It runs on an I/O thread and must not block for long:
// work that waits for seconds answers through Response::Defer.
using Handler = std::function<void(Request&, Response&)>;

// Sets req.target and splits it into rawPath, path and rawQuery, as the
// server does before calling the handler; req.method must be set.
core::Status SetTarget(Request& req, std::string_view target);

// A request as the server would hand it over; the target must be valid.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {},
                   Headers headers = {});

// A plain-text error answer: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the text followed by a newline.
void PlainError(Response& resp, int status, std::string_view text);

}  // namespace server
