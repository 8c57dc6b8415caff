/*
 * Runs a blocking HTTP/1.1 server on Boost.Asio and Beast, with the header and path helpers its
 * handlers need. acceptLoop wraps each accepted socket in a Conn and gives it to a thread running
 * serve, which loops over reading a head, taking the body, logging the request, calling the
 * handler and writing the reply. mu_ guards the handler, selector, log, request counter and the
 * lists of connections and threads, and is released before a callback runs. Stop ends the accept
 * thread first, then shuts the sockets down so that blocked connection threads return and can be
 * joined.
 */
#include "support/fake_http.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <exception>
#include <limits>

#include "core/text.h"

namespace fake {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// The pointer refers into h and is valid only until h changes. Null means absent, which differs
// from a header present with an empty value.
const std::string* findHeader(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (core::EqualFoldASCII(k, name)) return &v;
  }
  return nullptr;
}

// A code Beast does not know gives an empty phrase instead of Beast's placeholder text; 404 gives
// "Not Found".
std::string reasonFor(int status) {
  auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "";
  return std::string(bhttp::obsolete_reason(s));
}

// Splits a request target into path and query; an absolute-form target (as
// sent to a proxy) loses its scheme and authority.
void splitTarget(std::string_view target, std::string& path, std::string& query) {
  std::string_view rest = target;
  if (auto scheme = rest.find("://"); scheme != std::string_view::npos && rest.front() != '/') {
    rest.remove_prefix(scheme + 3);
    auto slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  auto q = rest.find('?');
  path = std::string(rest.substr(0, q));
  query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  if (path.empty()) path = "/";
}

}  // namespace

std::string FakeRequest::Header(std::string_view name) const {
  const std::string* v = findHeader(headers, name);
  return v ? *v : std::string();
}

bool FakeRequest::HasHeader(std::string_view name) const {
  return findHeader(headers, name) != nullptr;
}

// Overwrites the first match in place, keeping its position and the spelling of its name; further
// headers of the same name stay as they are.
void FakeResponse::Set(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

void FakeResponse::JSON(int s, std::string b) {
  status = s;
  body = std::move(b);
  Set("Content-Type", "application/json");
}

std::string PercentDecode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the "%", otherwise the "%" is copied as it stands:
    // "%41" becomes "A", while "%4" and "%zz" are unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::vector<std::string> PathSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty segments are dropped, so "/a//b/" gives {"a", "b"}. At the end slash becomes
  // path.size(), which moves start past it and ends the loop.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(PercentDecode(path.substr(start, slash - start)));
    start = slash + 1;
  }
  return out;
}

// The io_context is never run, since the calls here are blocking ones; it exists because sockets
// need one. It is declared before the acceptor that is built on it, and impl_ precedes conns_ in
// the server so that it outlives the sockets kept there.
struct FakeHttpServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
};

struct FakeHttpServer::Conn {
  explicit Conn(tcp::socket s, int n) : sock(std::move(s)), id(n) {}
  tcp::socket sock;
  int id;
  std::mutex mu;  // guards the descriptor against Stop() shutting down a closed one
  bool closed = false;
};

// Port 0 lets the OS choose, so port_ can be read only after bind. Each step is skipped once ec is
// set. The accept thread starts last, when the listener and the members it uses are ready.
FakeHttpServer::FakeHttpServer(Handler handler)
    : impl_(std::make_unique<Impl>()), handler_(std::make_shared<Handler>(std::move(handler))) {
  boost::system::error_code ec;
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol(), ec);
  if (!ec) impl_->acceptor.bind(ep, ec);
  if (!ec) impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    ADD_FAILURE() << "fake http server: " << ec.message();
    std::abort();
  }
  port_ = impl_->acceptor.local_endpoint().port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHttpServer::~FakeHttpServer() { Stop(); }

std::string FakeHttpServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::SetHandler(Handler handler) {
  std::lock_guard lk(mu_);
  handler_ = std::make_shared<Handler>(std::move(handler));
}

// An empty function clears the selector, and bodies then go to FakeRequest::body again.
void FakeHttpServer::SetBodyConsumer(BodySelector select) {
  std::lock_guard lk(mu_);
  selector_ = select ? std::make_shared<BodySelector>(std::move(select)) : nullptr;
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

void FakeHttpServer::ClearRequests() {
  std::lock_guard lk(mu_);
  log_.clear();
}

bool FakeHttpServer::WaitForStop(std::chrono::milliseconds d) const {
  std::unique_lock lk(mu_);
  // The predicate is tested before sleeping and again at the timeout, so a server already stopping
  // returns true at once.
  return stopCv_.wait_for(lk, d, [this] { return stopping_.load(); });
}

void FakeHttpServer::acceptLoop() {
  for (;;) {
    tcp::socket s(impl_->ioc);
    boost::system::error_code ec;
    impl_->acceptor.accept(s, ec);
    // Tested before the socket is used, so the connection Stop makes to wake accept is neither
    // counted nor served.
    if (stopping_.load()) return;
    if (ec) continue;
    s.set_option(tcp::no_delay(true), ec);
    auto c = std::make_shared<Conn>(std::move(s), ++connections_);
    // The Conn and its thread are recorded under one lock. Both stay in their lists after the
    // connection ends, until Stop joins the thread.
    std::lock_guard lk(mu_);
    conns_.push_back(c);
    threads_.emplace_back([this, c] { serve(c); });
  }
}

void FakeHttpServer::serve(std::shared_ptr<Conn> c) {
  // Lives as long as the connection, because a read may take in bytes of the next request, which
  // the next turn of the loop must still find.
  boost::beast::flat_buffer buf;
  for (;;) {
    boost::system::error_code ec;
    bhttp::request_parser<bhttp::empty_body> parser;
    parser.header_limit(64 * 1024);
    // Beast's default limit for request bodies is 1 MiB. The limit is set before the head is read
    // and moves along with the parser below.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    bhttp::read_header(c->sock, buf, parser, ec);
    if (ec) break;
    auto expect = parser.get()[bhttp::field::expect];
    if (core::EqualFoldASCII(expect, "100-continue")) {
      asio::write(c->sock, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
      if (ec) break;
    }

    FakeRequest req;
    {
      const auto& head = parser.get();
      req.method = std::string(head.method_string());
      req.target = std::string(head.target());
      splitTarget(req.target, req.path, req.query);
      for (const auto& f : head)
        req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    // Read now because the parser is moved from below.
    const bool keepAlive = parser.get().keep_alive();
    req.connection = c->id;
    std::shared_ptr<BodySelector> select;
    {
      std::lock_guard lk(mu_);
      // The id is given when the head arrives but the log entry is made after the body, so with
      // several connections the log may not be in id order. A request cut off in its body uses up
      // an id and is not logged.
      req.id = ++requests_;
      select = selector_;
    }
    BodyConsumer consume = select ? (*select)(req) : nullptr;
    if (consume) {
      // Beast lets a parser change its body type after the head, as long as no body has been
      // parsed; that is why the head is read with empty_body first.
      bhttp::request_parser<bhttp::buffer_body> streaming(std::move(parser));
      std::vector<char> piece(256 * 1024);
      while (!streaming.is_done()) {
        streaming.get().body().data = piece.data();
        streaming.get().body().size = piece.size();
        bhttp::read(c->sock, buf, streaming, ec);
        // need_buffer only says that the piece is full, so the loop goes on with a fresh one.
        // Beast lowers body().size to the space left over: with 262144 offered and 262044 left,
        // 100 bytes are passed on.
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec) break;
        consume(std::string_view(piece.data(), piece.size() - streaming.get().body().size));
      }
      if (ec) break;
    } else {
      bhttp::request_parser<bhttp::string_body> whole(std::move(parser));
      bhttp::read(c->sock, buf, whole, ec);
      if (ec) break;
      req.body = std::move(whole.get().body());
    }

    std::shared_ptr<Handler> h;
    {
      std::lock_guard lk(mu_);
      log_.push_back(req);
      // Copying the shared_ptr keeps this handler alive while it runs without the lock, even if
      // SetHandler replaces it meanwhile.
      h = handler_;
    }
    FakeResponse res;
    try {
      if (*h) (*h)(req, res);
    } catch (const std::exception& e) {
      // Starts from a new response so that headers or a stream set before the throw do not leak
      // into the 500.
      res = FakeResponse{};
      res.status = 500;
      res.body = std::string("fake handler threw: ") + e.what();
    }

    bool head = req.method == "HEAD";
    // These statuses have no body in HTTP, so neither a length nor chunked framing is added for
    // them.
    bool bodiless = res.status < 200 || res.status == 204 || res.status == 304;
    bool hasLength = findHeader(res.headers, "Content-Length") != nullptr;
    bool chunked = res.stream && !hasLength && !bodiless;
    bool close = res.close || !keepAlive;
    if (const std::string* conn = findHeader(res.headers, "Connection");
        conn && core::EqualFoldASCII(*conn, "close")) {
      close = true;
    }

    std::string head_text = "HTTP/1.1 " + std::to_string(res.status) + " ";
    if (!res.noReason) head_text += res.reason.empty() ? reasonFor(res.status) : res.reason;
    head_text += "\r\n";
    for (const auto& [k, v] : res.headers) head_text += k + ": " + v + "\r\n";
    // A HEAD reply still gets the length its body would have; only the body itself is left out
    // further down.
    if (!hasLength && !chunked && !bodiless && !res.stream) {
      head_text += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
    }
    if (chunked) head_text += "Transfer-Encoding: chunked\r\n";
    if (close && !findHeader(res.headers, "Connection")) head_text += "Connection: close\r\n";
    head_text += "\r\n";
    if (!head && !bodiless && !res.stream) head_text += res.body;
    asio::write(c->sock, asio::buffer(head_text), ec);
    if (ec) break;

    if (res.stream && !head && !bodiless) {
      bool alive = true;
      // Once a write fails, alive stays false and later calls return false without touching the
      // socket.
      auto write = [&](std::string_view piece) {
        if (!alive) return false;
        // A chunk of size zero would end the chunked body early, so empty pieces are skipped.
        if (piece.empty()) return true;
        boost::system::error_code wec;
        if (chunked) {
          char size[32];
          // The chunk size is in hex: a piece of 26 bytes is preceded by "1a".
          int n = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
          asio::write(c->sock, asio::buffer(size, static_cast<size_t>(n)), wec);
        }
        if (!wec) asio::write(c->sock, asio::buffer(piece), wec);
        if (!wec && chunked) asio::write(c->sock, asio::buffer(std::string_view("\r\n")), wec);
        if (wec) alive = false;
        return alive;
      };
      res.stream(write);
      if (!alive) break;
      if (chunked) asio::write(c->sock, asio::buffer(std::string_view("0\r\n\r\n")), ec);
      if (ec) break;
    }
    if (close) break;
  }
  // Each break above ends up here. Closing and setting closed under one lock lets Stop tell
  // whether the descriptor is still this connection's.
  std::lock_guard lk(c->mu);
  boost::system::error_code ec;
  c->sock.shutdown(tcp::socket::shutdown_both, ec);
  c->sock.close(ec);
  c->closed = true;
}

void FakeHttpServer::Stop() {
  // Only the first call does the work; a later one returns at once, without waiting for the first
  // to finish.
  if (stopping_.exchange(true)) return;
  { std::lock_guard lk(mu_); }
  stopCv_.notify_all();

  // Wake the blocking accept with a connection of our own.
  {
    boost::system::error_code ec;
    tcp::socket s(impl_->ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  }
  if (acceptThread_.joinable()) acceptThread_.join();

  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    conns = conns_;
    // The accept thread has ended, so no more entries can appear. The threads are joined without
    // mu_, which serve needs in order to finish.
    threads.swap(threads_);
  }
  for (auto& c : conns) {
    std::lock_guard lk(c->mu);
    // shutdown wakes a blocked read or write but keeps the descriptor open; the connection's own
    // thread closes it.
    if (!c->closed) ::shutdown(c->sock.native_handle(), SHUT_RDWR);
  }
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
}

}  // namespace fake
