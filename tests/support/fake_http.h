// FakeHttpServer: a small HTTP/1.1 server for tests, on 127.0.0.1 and a
// port the OS picks. One thread accepts; every connection gets a thread of
// its own and is kept alive across requests. Request bodies are read whole
// (Content-Length or chunked; "Expect: 100-continue" is answered) before
// the handler runs: kept in FakeRequest::body, or, for the requests that
// SetBodyConsumer picks, handed piece by piece to a consumer and not kept,
// so that a stand-in can take bodies of any size.
//
// The handler runs on the connection's thread, so several may run at once:
// whatever it shares must be locked. Handlers that want to hang should wait
// with WaitForStop() so that Stop() does not wait for them forever.
//
// Every request is appended to a log (Requests()) before the handler runs.
// Stop() (also run by the destructor) closes the listener and every
// connection and joins all threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fake {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeRequest {
  std::string method;
  std::string target;  // as on the request line: origin form or, to a proxy, absolute form
  std::string path;    // path part of the target, percent-escapes kept as sent
  std::string query;   // after "?", without it; empty when none
  Headers headers;     // in the order received
  std::string body;    // empty when a body consumer took it
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...
  int id = 0;          // 1 for the first request of the server, 2 for the next, ...

  // The first header of that name (case-insensitive), or empty.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  // Empty: the standard phrase for the status. With noReason the status line
  // ends after the code ("HTTP/1.1 200 "), as an HTTP/2 reply has no phrase.
  std::string reason;
  bool noReason = false;
  Headers headers;
  std::string body;

  // When set, the body is produced by this function instead of `body`: it
  // writes pieces with `write`, which returns false once the peer is gone.
  // The reply is chunked unless the handler set a Content-Length header.
  std::function<void(const std::function<bool(std::string_view)>& write)> stream;

  // Close the connection after this reply.
  bool close = false;

  void Set(std::string name, std::string value);  // replaces a header of that name
  void JSON(int status, std::string body);        // status, body and JSON content type
};

// Decodes %XX escapes (and nothing else).
std::string PercentDecode(std::string_view s);

// The path's segments, split at "/" first and then each decoded, so an
// escaped "%2F" stays inside its segment. "/a/b%20c" gives {"a", "b c"}.
std::vector<std::string> PathSegments(std::string_view path);

class FakeHttpServer {
 public:
  using Handler = std::function<void(const FakeRequest&, FakeResponse&)>;
  // Takes one piece of a request body.
  using BodyConsumer = std::function<void(std::string_view piece)>;
  // Asked with each request's head (body still empty) before its body is
  // read: a consumer it returns gets the body instead of FakeRequest::body.
  using BodySelector = std::function<BodyConsumer(const FakeRequest& head)>;

  // Starts listening at once; a failure to bind aborts the test.
  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string URL() const;

  // Replaces the handler; requests already running keep the old one.
  void SetHandler(Handler handler);
  void SetBodyConsumer(BodySelector select);

  std::vector<FakeRequest> Requests() const;
  void ClearRequests();
  // Connections accepted so far.
  int Connections() const { return connections_.load(); }

  // Sleeps for d or until Stop() begins; true when stopping.
  bool WaitForStop(std::chrono::milliseconds d) const;

  void Stop();

 private:
  struct Conn;
  void acceptLoop();
  void serve(std::shared_ptr<Conn> c);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;
  mutable std::condition_variable stopCv_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<BodySelector> selector_;
  int requests_ = 0;
  std::vector<FakeRequest> log_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

}  // namespace fake
