// Raw bytes to the service's HTTP server over a loopback connection: the
// server, with the real route table behind it, answers whatever arrives
// with well-formed HTTP/1.1 replies (one per request it handed to the
// handler, bodiless for HEAD, plain-text errors for what it could not
// read), closes the connection when the client is done, and goes on
// serving the next connection.
#include "server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "api/api.h"
#include "check.h"
#include "core/context.h"
#include "core/text.h"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "fuzz";

struct Serving {
  server::HttpServer server;
  std::thread thread;
  std::mutex mu;
  std::deque<std::string> methods;  // of the requests handed to the handler, in order

  explicit Serving(api::Handler h) : server(std::move(h)) {}
};
Serving* srv = nullptr;

// The real router; every handler answers with a short JSON body.
api::Handler handler() {
  auto r = std::make_shared<api::Router>(api::routes(
      [](const api::RouteEntry& e) -> api::Handler {
        return [&e](api::Request& req, api::Response& resp) {
          resp.Set("Content-Type", "application/json; charset=utf-8");
          resp.body = "{\"route\":\"" + std::string(e.pattern) +
                      "\",\"body\":" + std::to_string(req.body.size()) + "}\n";
        };
      },
      std::string(kToken)));
  return [r](api::Request& req, api::Response& resp) {
    {
      std::lock_guard lk(srv->mu);
      srv->methods.push_back(req.method);
    }
    r->ServeHTTP(req, resp);
    resp.Set("X-Handled", "1");
  };
}

void stop() {
  auto [ctx, cancel] = core::Context::WithTimeout(core::Context::Background(), 5s);
  (void)srv->server.Shutdown(ctx);
  srv->thread.join();
}

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  CHECK(fd >= 0, "socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    err = errno;
    // libFuzzer's timeout alarm may interrupt the call; the connection is
    // then still being made, and its outcome is read once it is writable.
    if (err == EINTR) {
      pollfd p{fd, POLLOUT, 0};
      while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
      }
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
  }
  CHECK(err == 0, std::string("the server no longer accepts connections: ") + std::strerror(err));
  return fd;
}

// Everything the server sends until it closes; the server must close
// within the limit once the client has sent all and shut its side.
std::string exchange(std::string_view input) {
  int fd = connectTo(srv->server.Port());
  std::string got;
  size_t sent = 0;
  bool shut = false;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    if (sent == input.size() && !shut) {
      ::shutdown(fd, SHUT_WR);
      shut = true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    CHECK(left.count() > 0, "the server neither answered nor closed within 5s:\n  " +
                                fuzz::Show(input) + "\n  got " + fuzz::Show(got));
    pollfd p{fd, static_cast<short>(POLLIN | (shut ? 0 : POLLOUT)), 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sent += static_cast<size_t>(n);
      } else {
        sent = input.size();  // the server closed its side: it reads no more
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

bool digits(std::string_view s, uint64_t& out) {
  out = 0;
  if (s.empty() || s.size() > 18) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Checks the bytes the server sent: a sequence of whole replies.
void checkReplies(std::string_view input, std::string_view out, std::deque<std::string> methods) {
  const std::string ctx = "\n  sent " + fuzz::Show(input) + "\n  got  " + fuzz::Show(out);
  size_t handled = methods.size();
  while (!out.empty()) {
    size_t end = out.find("\r\n\r\n");
    CHECK(end != std::string_view::npos, "a reply head without its end" + ctx);
    std::string_view head = out.substr(0, end + 2);
    out.remove_prefix(end + 4);

    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    CHECK(line.size() >= 13 && line.substr(0, 9) == "HTTP/1.1 " && line[12] == ' ',
          "status line " + fuzz::Show(line) + ctx);
    int status = 0;
    for (char c : line.substr(9, 3)) {
      CHECK(c >= '0' && c <= '9', "status line " + fuzz::Show(line) + ctx);
      status = status * 10 + (c - '0');
    }
    CHECK(status >= 100 && status < 600, "status line " + fuzz::Show(line) + ctx);

    bool handledReply = false;
    int lengths = 0;
    uint64_t length = 0;
    for (std::string_view rest = head.substr(eol + 2); !rest.empty();) {
      size_t e = rest.find("\r\n");
      std::string_view field = rest.substr(0, e);
      rest.remove_prefix(e + 2);
      size_t colon = field.find(':');
      CHECK(colon != std::string_view::npos && colon > 0, "header " + fuzz::Show(field) + ctx);
      std::string_view name = field.substr(0, colon);
      for (char c : name) CHECK(core::IsHTTPTokenChar(c), "header " + fuzz::Show(field) + ctx);
      std::string_view value = core::TrimSpace(field.substr(colon + 1));
      CHECK(
          field.find('\r') == std::string_view::npos && field.find('\n') == std::string_view::npos,
          "header " + fuzz::Show(field) + ctx);
      if (core::EqualFoldASCII(name, "X-Handled")) handledReply = true;
      if (core::EqualFoldASCII(name, "Content-Length")) {
        lengths++;
        CHECK(digits(value, length), "header " + fuzz::Show(field) + ctx);
      }
    }
    if (status == 100) {
      CHECK(head.size() == eol + 2, "100 Continue with fields" + ctx);
      continue;
    }
    bool head_ = false;
    if (handledReply) {
      CHECK(!methods.empty(), "more handled replies than handled requests" + ctx);
      head_ = methods.front() == "HEAD";
      methods.pop_front();
    }
    CHECK(lengths == (bodyAllowed(status) ? 1 : 0), "Content-Length count" + ctx);
    if (head_ || !bodyAllowed(status)) continue;
    CHECK(out.size() >= length, "a body shorter than its Content-Length" + ctx);
    out.remove_prefix(length);
  }
  CHECK(methods.empty(), std::to_string(methods.size()) + " of " + std::to_string(handled) +
                             " handled requests unanswered" + ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  srv = new Serving(handler());  // lives for the whole process
  core::Status st = srv->server.Listen("127.0.0.1:0");
  CHECK(st.ok(), st.message());
  srv->thread = std::thread([] { (void)srv->server.Serve(); });
  std::atexit(stop);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input = fuzz::Text(data, size);
  std::string out = exchange(input);
  std::deque<std::string> methods;
  {
    std::lock_guard lk(srv->mu);
    methods.swap(srv->methods);
  }
  checkReplies(input, out, std::move(methods));
  return 0;
}
