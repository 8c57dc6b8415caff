/*
 * Serves HTTP/1.x over Boost.Asio and Beast, and holds the request and response helpers that the
 * handlers use. Listen binds the acceptor, Serve runs the io_context on several threads, and each
 * accepted socket becomes a Session with a strand of its own. A Session goes round one loop: wait
 * for a byte, read the header, read the body, call the handler, write the reply, wait again.
 * Pending operations keep a Session alive, and its destructor takes it off the server's list.
 * Shutdown and the destructor rely on that list, which a mutex guards, to find the live
 * connections and to know when they are gone.
 */
#include "api/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"

namespace api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
// Concrete executor types throughout: a type-erased executor costs an
// allocation and indirections on every operation.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Stream = beast::basic_stream<tcp, Strand>;

// ---------------------------------------------------------------------------
// Request and Response

namespace {

// The length of a URL scheme followed by ":" at the start of s, or 0.
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0 ? i : 0;
  }
  // No colon was found at all, so there is no scheme.
  return 0;
}

}  // namespace

// Names match in any ASCII letter case and the first match wins. A missing field and an empty one
// both give an empty view; the view points into this request's headers.
std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Unlike header names, path value names are compared exactly.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : pathValues) {
    if (k == name) return v;
  }
  return {};
}

// Decodes pairs from the left until one has the wanted key, so the first usable value wins. For
// "a=1;b&a=2" and name "a" the first pair is dropped for its semicolon and the result is "2".
std::string Request::Query(std::string_view name) const {
  std::string_view q = rawQuery;
  std::string key, value;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // Go refuses ";" as a separator and drops such pairs.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without "=" is a key with an empty value, which the caller cannot tell from a missing
    // key.
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // The key is decoded before it is compared, so an escaped spelling of the name matches too. A
    // pair with a bad escape is skipped, and a later one with the same key may still answer.
    if (!core::PercentDecode(k, key, true) || key != name) continue;
    if (!core::PercentDecode(v, value, true)) continue;
    return value;
  }
  return {};
}

// Removing every field of that name first, in any letter case, leaves exactly one after the call.
void Response::Set(std::string_view name, std::string value) {
  Del(name);
  headers.emplace_back(std::string(name), std::move(value));
}

void Response::Del(std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return core::EqualFoldASCII(h.first, name); });
}

std::string_view Response::Get(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (core::EqualFoldASCII(k, name)) return v;
  }
  return {};
}

// Splits a request target into raw path, decoded path and raw query. req.method must be set before
// the call, because only CONNECT may come without a leading slash or a scheme.
core::Status SetTarget(Request& req, std::string_view target) {
  req.target = std::string(target);
  // Cleared up front so that an early return cannot leave the parts of a previous target behind.
  req.rawPath.clear();
  req.path.clear();
  req.rawQuery.clear();
  if (target == "*") return core::OkStatus();
  std::string_view rest = target;
  if (rest.empty()) return core::Errorf("invalid URI for request");
  if (rest.front() != '/') {
    if (req.method == "CONNECT") {
      // Authority form: no path at all.
      return core::OkStatus();
    }
    size_t n = schemeLength(rest);
    if (n == 0) return core::Errorf("invalid URI for request");
    rest.remove_prefix(n + 1);
    size_t q = rest.find('?');
    std::string_view beforeQuery = rest.substr(0, q);
    if (beforeQuery.substr(0, 2) != "//") return core::Errorf("invalid URI for request");
    beforeQuery.remove_prefix(2);
    size_t slash = beforeQuery.find('/');
    std::string_view p =
        slash == std::string_view::npos ? std::string_view() : beforeQuery.substr(slash);
    req.rawPath = std::string(p);
    if (q != std::string_view::npos) req.rawQuery = std::string(rest.substr(q + 1));
  } else {
    size_t q = rest.find('?');
    req.rawPath = std::string(rest.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(rest.substr(q + 1));
  }
  // Only the path is decoded here. The query stays raw, since decoding it now would turn an
  // escaped "&" into a separator; Query decodes key by key.
  if (!core::PercentDecode(req.rawPath, req.path)) {
    req.rawPath.clear();
    req.path.clear();
    return core::Errorf("invalid URL escape");
  }
  return core::OkStatus();
}

// Builds a request without a connection. A bad target is not reported: the request then has an
// empty path, with the text still in target.
Request NewRequest(std::string_view method, std::string_view target, std::string body,
                   Headers headers) {
  Request req;
  req.method = std::string(method);
  core::Status st = SetTarget(req, target);
  (void)st;
  req.headers = std::move(headers);
  req.body = std::move(body);
  return req;
}

// Turns a reply that may be partly filled into a plain text error. Fields other than the three
// named here stay as the handler set them.
void PlainError(Response& resp, int status, std::string_view text) {
  resp.Del("Content-Length");
  resp.Set("Content-Type", "text/plain; charset=utf-8");
  resp.Set("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body = std::string(text);
  resp.body += '\n';
}

// An unknown code gives an empty view, which serialize takes as the sign to write "status code N"
// instead.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

// Lifts the soft limit on descriptors to the hard one, which needs no privilege. Every connection
// takes a descriptor; on failure the process just goes on with the old limit.
void RaiseOpenFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

// ---------------------------------------------------------------------------
// Wire form of replies

namespace {

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once per second per thread.
std::string_view httpDate() {
  // The returned view points into this thread's buffer, so it must be copied before the same
  // thread asks again in a later second. Per-thread storage spares a lock.
  thread_local std::time_t last = -1;
  thread_local char buf[32];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    // The day and month names are spelled out because HTTP dates are English whatever the locale
    // is.
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    last = now;
  }
  return buf;
}

// Statuses 1xx, 204 and 304 end at the blank line by definition; a body after one would be taken
// for the start of the next reply.
bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// The reply as bytes. A HEAD reply keeps the Content-Length of the body it
// does not send. Header fields with invalid names are dropped, and CR or LF
// inside values become blanks, so no handler can split the reply.
void serialize(const Response& resp, bool head, bool close, bool keepAliveHeader,
               std::string& out) {
  out.clear();
  out.reserve(256 + (head ? 0 : resp.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(resp.status);
  out += ' ';
  std::string_view text = StatusText(resp.status);
  if (text.empty()) {
    out += "status code ";
    out += std::to_string(resp.status);
  } else {
    out += text;
  }
  out += "\r\n";
  bool haveDate = false;
  for (const auto& [name, value] : resp.headers) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), core::IsHTTPTokenChar)) continue;
    // These three describe the framing and the life of the connection, which are decided below. A
    // handler's own copy could contradict the bytes sent.
    if (core::EqualFoldASCII(name, "Content-Length") || core::EqualFoldASCII(name, "Connection") ||
        core::EqualFoldASCII(name, "Transfer-Encoding")) {
      continue;
    }
    // A Date set by the handler replaces the generated one.
    if (core::EqualFoldASCII(name, "Date")) haveDate = true;
    out += name;
    out += ": ";
    std::string v = value;
    std::replace(v.begin(), v.end(), '\r', ' ');
    std::replace(v.begin(), v.end(), '\n', ' ');
    out += core::TrimSpace(v);
    out += "\r\n";
  }
  if (!haveDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  const bool withBody = bodyAllowed(resp.status);
  // The length comes from the body even when head is true, while the body itself is held back at
  // the end.
  if (withBody) {
    out += "Content-Length: ";
    out += std::to_string(resp.body.size());
    out += "\r\n";
  }
  if (close) {
    out += "Connection: close\r\n";
  } else if (keepAliveHeader) {
    // HTTP/1.0 closes by default, so a 1.0 client has to be told that the connection stays open;
    // handle passes this flag for version 10 only.
    out += "Connection: keep-alive\r\n";
  }
  out += "\r\n";
  if (withBody && !head) out += resp.body;
}

// Lowers the first letter so that the text reads well after a colon: "Connection refused" becomes
// "connection refused". Two leading capitals mark an abbreviation, and "EOF" stays as it is.
std::string errorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// IPv6 addresses get brackets, as in "[::1]:8080", since their own colons would blur where the
// port starts.
std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

// The ends a connection meets in normal life: the peer left, a deadline passed or the socket was
// closed here. failRead closes on these without an answer, as there is nobody to read one.
bool isQuietReadError(const boost::system::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted ||
         ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor;
}

}  // namespace

// ---------------------------------------------------------------------------
// Server and connections

class Session;

// State shared by the HttpServer, its sessions and the pending operations, each of which may hold
// a reference. The io_context is declared before the strand, acceptor and timer because they are
// built from it and must be destroyed before it.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Handler h, HttpServerOptions o)
      : handler(std::move(h)),
        opts(o),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        acceptRetry(acceptStrand) {}

  Handler handler;
  HttpServerOptions opts;
  asio::io_context ioc;
  Strand acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptDelay{0};

  // Guards sessions, listening, shuttingDown and port. The condition variable signals that
  // sessions became empty, or that the context of a Shutdown ended.
  std::mutex mu;
  std::condition_variable cv;
  // Weak pointers, so that being listed does not keep a session alive. The raw pointer is the key
  // because a session's destructor can no longer lock a weak pointer to itself.
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  bool listening = false;
  bool shuttingDown = false;
  // Read without the lock by connections deciding whether to keep alive.
  std::atomic<bool> stopping{false};
  std::atomic<int> serving{0};  // Serve calls running
  uint16_t port = 0;

  void doAccept();
  void onAccept(const boost::system::error_code& ec, Socket socket);

  // Returns whether the server is shutting down already.
  bool add(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lk(mu);
    sessions.emplace(s, std::move(w));
    return shuttingDown;
  }
  // Runs from the Session destructor and takes mu, so the last reference to a session must never
  // be dropped while mu is held.
  void remove(Session* s) {
    std::lock_guard lk(mu);
    sessions.erase(s);
    if (sessions.empty()) cv.notify_all();
  }
};

// One connection, handling one request at a time. Its completion handlers run on the strand of its
// stream, so most members need no lock. Each handler captures a shared pointer; once none is
// pending the session is destroyed.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Option errors are ignored, as they matter little for a socket that is already dead. The peer's
  // address is taken now because it cannot be asked for after a disconnect; on failure it stays
  // empty.
  Session(Socket&& socket, std::shared_ptr<HttpServer::Impl> srv)
      : stream_(std::move(socket)), srv_(std::move(srv)), acceptedAt_(SteadyClock::now()) {
    boost::system::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    stream_.socket().non_blocking(true, ec);  // for the direct write in do_write
    auto ep = stream_.socket().remote_endpoint(ec);
    if (!ec) remote_ = endpointText(ep);
  }
  ~Session() { srv_->remove(this); }

  // Runs on the acceptor's strand. Once add has listed the session, a
  // shutdown may post closeWhenIdle to its strand at any time, so closing_ is
  // set only on that strand, never from here.
  void start() {
    // Listing the session and reading the flag happen under one lock. Either the shutdown finds
    // this session in the list, or this call returns true and the session closes itself.
    const bool closing = srv_->add(this, weak_from_this());
    asio::dispatch(stream_.get_executor(), [self = shared_from_this(), closing] {
      if (closing) self->closing_ = true;
      self->do_wait();
    });
  }

  // On shutdown: a connection waiting for a request goes at once, the others
  // after their current reply.
  void closeWhenIdle() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      // In any state but waiting the flag is enough: handle then does not keep the connection, and
      // do_wait closes it.
      self->closing_ = true;
      if (self->state_ == State::kWaiting) self->close();
    });
  }

  void closeNow() {
    // Set at once and not on the strand, because a running handler occupies the strand and the
    // posted close has to wait behind it. handle looks at this flag as soon as the handler
    // returns.
    killed_ = true;
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      self->close();
    });
  }

 private:
  enum class State { kWaiting, kReading, kHandling, kWriting, kClosing };

  // Waits for the first byte of the next request (the idle phase).
  void do_wait() {
    state_ = State::kWaiting;
    if (closing_) return close();
    // Bytes left over from the last read belong to a pipelined request, so there is nothing to
    // wait for and its header deadline starts now.
    if (buffer_.size() > 0) {
      headerDeadline_ = SteadyClock::now() + srv_->opts.headerTimeout;
      return do_read_header();
    }
    // A large request may have grown the buffer; the memory is given back rather than held through
    // a long idle phase.
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    // A new connection must deliver its whole first header within headerTimeout of being accepted,
    // silence included. Between requests the idle timeout applies instead.
    if (first_) {
      headerDeadline_ = acceptedAt_ + srv_->opts.headerTimeout;
      stream_.expires_at(headerDeadline_);
    } else {
      stream_.expires_after(srv_->opts.idleTimeout);
    }
    stream_.async_read_some(
        buffer_.prepare(4096),
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_wait(ec, n); });
  }

  void on_wait(beast::error_code ec, size_t n) {
    if (ec) return close();
    buffer_.commit(n);
    // For later requests the header deadline starts with their first byte, so idle time is not
    // charged to it. The first request keeps the deadline counted from accept.
    if (!first_) headerDeadline_ = SteadyClock::now() + srv_->opts.headerTimeout;
    do_read_header();
  }

  // The header deadline is absolute: bytes that trickle in do not move it.
  void do_read_header() {
    state_ = State::kReading;
    first_ = false;
    // A Beast parser reads a single message, so every request gets a fresh one with its limits set
    // again.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(srv_->opts.maxHeaderBytes));
    parser_->body_limit(srv_->opts.maxBodyBytes);
    // Usually the whole header is in the buffer already: parse it here and
    // save the round through the scheduler that an asynchronous read costs.
    if (buffer_.size() > 0) {
      beast::error_code ec;
      // Only what the parser took is removed; body bytes or a further request stay in the buffer
      // for the next read.
      buffer_.consume(parser_->put(buffer_.data(), ec));
      if (!ec && parser_->is_header_done()) return on_read_header(ec);
      // need_more just means the header is incomplete, and the asynchronous read below continues
      // with the same parser and buffer.
      if (ec && ec != bhttp::error::need_more) return failRead(ec);
    }
    stream_.expires_at(headerDeadline_);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read_header(ec); });
  }

  void on_read_header(beast::error_code ec) {
    // From here each failed check answers and ends the connection: after a refused request the
    // start of the next one is not dependable.
    if (ec) return failRead(ec);
    auto& msg = parser_->get();
    req_ = Request{};
    req_.method = std::string(msg.method_string());
    req_.version = static_cast<int>(msg.version());
    req_.remoteAddr = remote_;
    // Repeated fields stay separate entries, which the counting of Host and Transfer-Encoding
    // below depends on.
    for (const auto& f : msg)
      req_.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    // Beast writes the version as major times ten plus minor, so 1.1 is 11 and 11 / 10 gives 1.
    if (req_.version / 10 != 1) return replyError(505, ": unsupported protocol version");
    if (!SetTarget(req_, msg.target()).ok()) return replyError(400);
    int hosts = 0;
    int encodings = 0;
    std::string_view te;
    for (const auto& [k, v] : req_.headers) {
      if (core::EqualFoldASCII(k, "Host")) hosts++;
      if (core::EqualFoldASCII(k, "Transfer-Encoding")) {
        encodings++;
        te = v;
      }
    }
    // Host became mandatory with HTTP/1.1; a 1.0 request may leave it out.
    if (req_.version >= 11 && hosts == 0 && req_.method != "CONNECT") {
      return replyError(400, ": missing required Host header");
    }
    if (hosts > 1) return replyError(400, ": too many Host headers");
    // Only plain "chunked" is understood; anything else would leave the body
    // length unknown (and the next request's start ambiguous).
    if (encodings > 1 || (encodings == 1 && !core::EqualFoldASCII(te, "chunked"))) {
      return replyError(501, {}, "Unsupported transfer encoding");
    }

    std::string_view expect = req_.Header("Expect");
    // A parser that is done right after the header has no body to read, and the request goes
    // straight to the handler.
    const bool hasBody = !parser_->is_done();
    if (!expect.empty()) {
      if (!core::EqualFoldASCII(expect, "100-continue")) return replyError(417);
      // The client holds its body back until it sees this interim reply. A 1.0 client does not
      // know it, and without a body there is nothing to ask for; in both cases the header is
      // passed over.
      if (req_.version >= 11 && hasBody) {
        state_ = State::kWriting;
        stream_.expires_after(srv_->opts.writeTimeout);
        // Static, because the asynchronous write reads the bytes after this function has returned.
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 [self = shared_from_this()](beast::error_code ec, size_t) {
                                   if (ec) return self->close();
                                   self->do_read_body();
                                 });
      }
    }
    if (hasBody) return do_read_body();
    handle();
  }

  void do_read_body() {
    state_ = State::kReading;
    // One deadline for the whole body; it is not renewed as parts arrive.
    stream_.expires_after(srv_->opts.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->failRead(ec);
                        self->handle();
                      });
  }

  // Sorts read errors into those that deserve an answer and those that just end the connection. A
  // limit gives 431 or 413, and other HTTP syntax errors give 400.
  void failRead(beast::error_code ec) {
    if (ec == bhttp::error::header_limit) return replyError(431);
    if (ec == bhttp::error::body_limit) return replyError(413);
    if (ec == bhttp::error::bad_version && wellFormedVersion()) {
      return replyError(505, ": unsupported protocol version");
    }
    // The second test compares error categories: anything not raised by the HTTP parser comes from
    // the socket or the timer, and no reply would get through.
    if (isQuietReadError(ec) ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category()) {
      return close();
    }
    replyError(400);
  }

  // Whether the request line ends in a version of the form HTTP/d.d: the
  // parser refuses every version but 1.0 and 1.1 alike, while only a
  // malformed one is a bad request.
  bool wellFormedVersion() const {
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    // For "GET / HTTP/2.0" the line ends at 14, so the nine bytes from 5 are " HTTP/2.0" and the
    // answer is 505. With "HTTP/20" the pattern fails and the answer is 400.
    size_t eol = data.find("\r\n");
    if (eol == std::string_view::npos || eol < 9) return false;
    std::string_view v = data.substr(eol - 9, 9);
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    return v.substr(0, 6) == " HTTP/" && digit(v[6]) && v[7] == '.' && digit(v[8]);
  }

  // Calls the handler synchronously on the strand, so it holds one of the server's threads until
  // it returns. The stream's timer is off meanwhile.
  void handle() {
    state_ = State::kHandling;
    stream_.expires_never();
    auto& msg = parser_->get();
    // Read before the body is moved out and the parser destroyed, since msg refers into the
    // parser.
    const bool keepAlive = msg.keep_alive();
    req_.body = std::move(msg.body());
    parser_.reset();
    Response resp;
    try {
      srv_->handler(req_, resp);
    } catch (const std::exception& e) {
      // An exception costs the client its reply: the connection closes without one, and the other
      // connections go on.
      core::Logf("ferncot: http: panic serving {}: {}", remote_, e.what());
      return close();
    } catch (...) {
      core::Logf("ferncot: http: panic serving {}", remote_);
      return close();
    }
    // The deadline of a shutdown passed while the handler ran.
    if (killed_) return close();
    // stopping is checked besides closing_ because the posted closeWhenIdle cannot run while this
    // handler holds the strand. A handler may also end the connection with its own "Connection:
    // close".
    keep_ = keepAlive && !closing_ && !srv_->stopping &&
            !core::EqualFoldASCII(resp.Get("Connection"), "close");
    serialize(resp, req_.method == "HEAD", !keep_, keep_ && req_.version == 10, out_);
    // Frees the request's headers and body before the write and the idle wait that may follow.
    req_ = Request{};
    do_write(false);
  }

  // Sends out_, which is a member because an asynchronous write needs the bytes until it
  // completes. With linger the connection drains its input before closing, as replyError wants.
  void do_write(bool linger) {
    state_ = State::kWriting;
    // A small reply usually fits in the socket's send buffer: write it at
    // once and skip the asynchronous write and its timer; what does not fit
    // goes the asynchronous way.
    beast::error_code ec;
    size_t n = stream_.socket().write_some(asio::buffer(out_), ec);
    if (!ec && n == out_.size()) {
      // With pipelined requests waiting, going on here would recurse once
      // per request; let the scheduler take the next one instead.
      if (buffer_.size() == 0) return on_write(ec, linger);
      return asio::post(stream_.get_executor(),
                        [self = shared_from_this(), linger] { self->on_write({}, linger); });
    }
    // A full send buffer is no failure: nothing was sent and the asynchronous write takes the
    // whole reply.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
    // Drops the part already sent. If 60000 of 100000 bytes went out, the asynchronous write
    // continues with the remaining 40000.
    if (!ec) out_.erase(0, n);
    stream_.expires_after(srv_->opts.writeTimeout);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this(), linger](beast::error_code ec, size_t) {
                        self->on_write(ec, linger);
                      });
  }

  void on_write(beast::error_code ec, bool linger) {
    if (ec) return close();
    if (linger) return do_linger();
    if (!keep_) {
      // The sending side is ended first, and its error is ignored because the socket closes right
      // after.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      return close();
    }
    do_wait();
  }

  // An answer to a request that could not be read, in the form Go's server
  // writes: plain text "<code> <text><detail>" (or the given body), then the
  // connection is closed.
  void replyError(int status, std::string_view detail = {}, std::string_view body = {}) {
    Response resp;
    resp.status = status;
    resp.Set("Content-Type", "text/plain; charset=utf-8");
    if (body.empty()) {
      resp.body =
          std::to_string(status) + " " + std::string(StatusText(status)) + std::string(detail);
    } else {
      resp.body = std::string(body);
    }
    // No further request is read on this connection, so the parser goes too and the reply says
    // "Connection: close".
    keep_ = false;
    parser_.reset();
    serialize(resp, false, true, false, out_);
    do_write(true);
  }

  // Stops sending, then reads and drops what the client still sends for a
  // short while, so that closing does not reset the connection before the
  // client has read the answer.
  void do_linger() {
    state_ = State::kClosing;
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    // Set once for the whole drain, and read_drop does not renew it, so a client that keeps
    // sending cannot hold the connection beyond half a second.
    stream_.expires_after(std::chrono::milliseconds(500));
    buffer_.clear();
    read_drop();
  }

  void read_drop() {
    // The bytes are never committed to the buffer, so every read reuses the same space and memory
    // does not grow. The loop ends with an error: the peer's end of stream or the deadline.
    stream_.async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->close();
                              self->read_drop();
                            });
  }

  // Closing the socket makes pending operations complete with an error, which releases their
  // references to the session. Calling it twice is harmless, since the error is dropped.
  void close() {
    state_ = State::kClosing;
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  Stream stream_;
  std::shared_ptr<HttpServer::Impl> srv_;
  SteadyClock::time_point acceptedAt_;
  SteadyClock::time_point headerDeadline_;
  std::string remote_;
  // Outlives single requests: it may already hold the start of the next one when a reply is
  // written.
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  Request req_;
  std::string out_;
  // This and the three flags below are touched on the strand only; killed_ is atomic because
  // closeNow sets it from another thread.
  State state_ = State::kWaiting;
  bool first_ = true;
  bool keep_ = false;
  bool closing_ = false;
  std::atomic<bool> killed_{false};
};

// Every socket gets a new strand, so the steps of one connection run in order while different
// connections run in parallel. One accept is pending at a time.
void HttpServer::Impl::doAccept() {
  acceptor.async_accept(
      asio::make_strand(ioc),
      [self = shared_from_this()](const boost::system::error_code& ec, Socket socket) {
        self->onAccept(ec, std::move(socket));
      });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, Socket socket) {
  // After a shutdown closed the acceptor the loop ends here, by not starting another accept.
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  if (ec) {
    // Out of descriptors and the like: wait and retry, as Go's server does.
    acceptDelay = acceptDelay.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    core::Logf("ferncot: http: accept error: {}; retrying in {}ms", errorText(ec),
               acceptDelay.count());
    acceptRetry.expires_after(acceptDelay);
    acceptRetry.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      // A cancelled wait means the server is shutting down, so nothing is started again.
      if (!e && self->acceptor.is_open()) self->doAccept();
    });
    return;
  }
  acceptDelay = std::chrono::milliseconds(0);
  std::make_shared<Session>(std::move(socket), shared_from_this())->start();
  doAccept();
}

HttpServer::HttpServer(Handler handler, HttpServerOptions opts)
    : impl_(std::make_shared<Impl>(std::move(handler), opts)) {}

HttpServer::~HttpServer() {
  // Connections and pending operations hold the Impl: close them all and run
  // their handlers to the end so that nothing is left holding it.
  std::vector<std::shared_ptr<Session>> live;
  {
    // Strong references are collected under the lock and used after it, because letting go of the
    // last one runs remove, which locks mu.
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) s->closeNow();
  live.clear();
  // A raw pointer, so that this operation does not itself hold the Impl; impl_ keeps it alive
  // while run_for executes below.
  asio::post(impl_->acceptStrand, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
  if (impl_->serving > 0) {
    impl_->ioc.stop();  // misuse: Serve is still running; its threads end soon
    return;
  }
  // An io_context that ran out of work counts as stopped and would return at once without this.
  // run_for ends when the work does, after two seconds at the latest.
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::seconds(2));
}

// Accepts "host:port", ":port" and "[v6]:port", binds and starts listening, but accepts nothing
// until Serve. An empty host means all interfaces.
core::Status HttpServer::Listen(std::string_view addr) {
  RaiseOpenFileLimit();
  const std::string where = "listen tcp " + std::string(addr);
  std::string host, port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return core::Errorf(where + ": missing ']' in address");
    host = std::string(addr.substr(1, end - 1));
    if (end + 1 >= addr.size() || addr[end + 1] != ':') {
      return core::Errorf(where + ": missing port in address");
    }
    port = std::string(addr.substr(end + 2));
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return core::Errorf(where + ": missing port in address");
    host = std::string(addr.substr(0, colon));
    // The split was made at the last colon, so "::1:8080" leaves the host "::1"; an IPv6 address
    // needs brackets to be unambiguous.
    if (host.find(':') != std::string::npos)
      return core::Errorf(where + ": too many colons in address");
    port = std::string(addr.substr(colon + 1));
  }
  // Port 0 lets the system choose a free port, which Port reports afterwards.
  if (port.empty()) port = "0";

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  asio::ip::tcp::resolver resolver(impl_->ioc);
  auto results =
      resolver.resolve(host.empty() ? std::string("::") : host, port, tcp::resolver::passive, ec);
  if (ec && host.empty()) {
    results = resolver.resolve("0.0.0.0", port, tcp::resolver::passive, ec);
  }
  if (ec)
    return core::Errorf(where + ": lookup " + (host.empty() ? port : host) + ": " + errorText(ec));
  for (const auto& r : results) candidates.push_back(r.endpoint());
  if (candidates.empty()) return core::Errorf(where + ": no suitable address found");
  // Like Go, prefer an IPv4 address of a host name.
  auto v4 = std::find_if(candidates.begin(), candidates.end(),
                         [](const tcp::endpoint& e) { return e.address().is_v4(); });
  tcp::endpoint ep = host.empty() || v4 == candidates.end() ? candidates.front() : *v4;

  auto open = [&](const tcp::endpoint& e) -> boost::system::error_code {
    boost::system::error_code err;
    impl_->acceptor.open(e.protocol(), err);
    if (err) return err;
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), err);
    // Turning v6_only off is what lets the "::" socket accept IPv4. The result of both options is
    // discarded, since listening can work without them.
    if (host.empty() && e.address().is_v6())
      impl_->acceptor.set_option(asio::ip::v6_only(false), err);
    err.clear();
    impl_->acceptor.bind(e, err);
    if (err) {
      boost::system::error_code ignored;
      // Closed again so that a second attempt can open the acceptor with another protocol.
      impl_->acceptor.close(ignored);
      return err;
    }
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  std::string shown = host.empty() ? ":" + std::to_string(ep.port()) : endpointText(ep);
  ec = open(ep);
  // A port in use is excluded from the fallback: binding IPv4 alone could then succeed beside
  // whoever holds the IPv6 port and hide the conflict.
  if (ec && host.empty() && ep.address().is_v6() && ec != asio::error::address_in_use) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this host
    ec = open(ep);
  }
  if (ec) return core::Errorf("listen tcp " + shown + ": bind: " + errorText(ec));
  std::lock_guard lk(impl_->mu);
  // Asked from the socket rather than copied from ep, whose port is 0 when the system chose one.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->listening = true;
  return core::OkStatus();
}

// Zero until Listen has succeeded.
uint16_t HttpServer::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

// Blocks until the io_context has no work left, which happens once a shutdown has closed the
// acceptor and the sessions have ended. Listen must come first; after a shutdown it returns at
// once without an error.
core::Status HttpServer::Serve() {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shuttingDown) return core::OkStatus();
    if (!impl_->listening) return core::Errorf("http: server is not listening");
  }
  // Posted, so that the acceptor is used on its strand, where a shutdown also closes it.
  asio::post(impl_->acceptStrand, [impl = impl_] { impl->doAccept(); });
  auto run = [impl = impl_] {
    // An exception from a completion handler leaves run but does not stop the io_context, so the
    // thread logs it and goes back to work.
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception& e) {
        core::Logf("ferncot: http: {}", e.what());
      }
    }
  };
  impl_->serving++;
  std::vector<std::thread> threads;
  // The calling thread is one of the workers, hence the start at 1: with threads set to 4, three
  // are created here.
  for (int i = 1; i < impl_->opts.threads; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  impl_->serving--;
  return core::OkStatus();
}

// Stops accepting, lets busy connections finish their reply and waits until the session list is
// empty or ctx ends. In the latter case the rest are closed by force and ctx's error is returned.
core::Status HttpServer::Shutdown(const core::Context& ctx) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(impl_->mu);
    // Set under the same lock that add takes, so a session that arrives after the list was copied
    // learns of the shutdown from add.
    impl_->shuttingDown = true;
    impl_->stopping = true;
    for (auto& [p, w] : impl_->sessions) {
      if (auto s = w.lock()) live.push_back(std::move(s));
    }
  }
  asio::post(impl_->acceptStrand, [impl = impl_] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
  for (auto& s : live) s->closeWhenIdle();
  // These references must go before the wait, as they would keep the sessions alive and listed.
  live.clear();

  auto sub = ctx.OnDone([impl = impl_] {
    // Taking mu before the notify prevents a lost wakeup: the context cannot end unnoticed between
    // the waiter's test and its sleep.
    std::lock_guard lk(impl->mu);
    impl->cv.notify_all();
  });
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->sessions.empty() || ctx.Done(); });
  // Tested before the context, so a shutdown that finished just as the deadline passed still
  // counts as a success.
  if (impl_->sessions.empty()) return core::OkStatus();
  for (auto& [p, w] : impl_->sessions) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  // Unlocked before the references in live are dropped, since the Session destructor locks mu. The
  // forced closes run on Serve's threads and are not waited for.
  lk.unlock();
  for (auto& s : live) s->closeNow();
  return ctx.Err();
}

}  // namespace api
