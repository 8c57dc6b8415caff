#include "server/session.h"

#include <algorithm>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>
#include <mutex>
#include <string_view>

#include "core/log.h"
#include "core/text.h"
#include "server/address.h"
#include "server/wire.h"

namespace server {
namespace {

// Bodies up to this size go out in the head's buffer, as one copy; larger
// ones are written from where they lie.
constexpr size_t kInlineBody = 16 * 1024;

}  // namespace

namespace bhttp = boost::beast::http;

// Holds its session, and the server's threads with it: Serve does not return
// while an answer is outstanding, so whatever the work behind it uses stays
// until it is sent (or its Reply dropped). Members are destroyed in reverse
// order: the session first, then the hold on the threads, and the server's
// state (which owns the io_context) last.
class Session::Deferred final : public Reply {
 public:
  Deferred(std::shared_ptr<Session> s, core::Context ctx)
      : srv_(s->srv_),
        work_(asio::make_work_guard(srv_->ioc)),
        session_(std::move(s)),
        ctx_(std::move(ctx)) {}

  ~Deferred() override {
    if (!sent_.exchange(true))
      asio::post(session_->stream_.get_executor(), [s = session_] { s->close(); });
  }

  const core::Context& context() const override { return ctx_; }

  void Send(Response resp) override {
    if (sent_.exchange(true)) return;
    asio::post(session_->stream_.get_executor(),
               [s = session_, r = std::move(resp)]() mutable { s->reply(std::move(r)); });
  }

 private:
  std::shared_ptr<HttpServer::Impl> srv_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::shared_ptr<Session> session_;
  core::Context ctx_;
  std::atomic<bool> sent_{false};
};

Session::Session(Socket&& socket, std::shared_ptr<HttpServer::Impl> srv)
    : stream_(std::move(socket)), srv_(std::move(srv)), acceptedAt_(SteadyClock::now()) {
  boost::system::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
  stream_.socket().non_blocking(true, ec);  // for the direct write in doWrite
  auto ep = stream_.socket().remote_endpoint(ec);
  if (!ec) remote_ = EndpointText(ep);
}

Session::~Session() { srv_->remove(this); }

// Runs on the acceptor's strand. Once add has listed the session, a shutdown
// may post closeWhenIdle to its strand at any time, so closing_ is set only on
// that strand, never from here.
void Session::start() {
  const bool closing = srv_->add(this, weak_from_this());
  asio::dispatch(stream_.get_executor(), [self = shared_from_this(), closing] {
    if (closing) self->closing_ = true;
    self->doWait();
  });
}

void Session::closeWhenIdle() {
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    if (self->state_ == State::kWaiting) self->close();
  });
}

void Session::closeNow() {
  killed_ = true;
  {
    // At once, not on the strand: the work behind a deferred answer stops
    // as soon as the shutdown gives up on it.
    std::lock_guard lk(deferredMu_);
    deferredCancel_();
  }
  asio::post(stream_.get_executor(), [self = shared_from_this()] {
    self->closing_ = true;
    self->close();
  });
}

// Waits for the first byte of the next request (the idle phase).
void Session::doWait() {
  state_ = State::kWaiting;
  if (closing_) return close();
  if (buffer_.size() > 0) {
    headerDeadline_ = SteadyClock::now() + srv_->opts.headerTimeout;
    return doReadHeader();
  }
  if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
  if (first_) {
    headerDeadline_ = acceptedAt_ + srv_->opts.headerTimeout;
    stream_.expires_at(headerDeadline_);
  } else {
    stream_.expires_after(srv_->opts.idleTimeout);
  }
  stream_.async_read_some(
      buffer_.prepare(4096),
      [self = shared_from_this()](ErrorCode ec, size_t n) { self->onWait(ec, n); });
}

void Session::onWait(ErrorCode ec, size_t n) {
  if (ec) return close();
  buffer_.commit(n);
  if (!first_) headerDeadline_ = SteadyClock::now() + srv_->opts.headerTimeout;
  doReadHeader();
}

// The header deadline is absolute: bytes that trickle in do not move it.
void Session::doReadHeader() {
  state_ = State::kReading;
  first_ = false;
  parser_.emplace();
  SetLimits(*parser_, srv_->opts.maxHeaderBytes, srv_->opts.maxBodyBytes);
  // Usually the whole header is in the buffer already: parse it here and
  // save the round through the scheduler that an asynchronous read costs.
  if (buffer_.size() > 0) {
    ErrorCode ec;
    buffer_.consume(parser_->put(buffer_.data(), ec));
    if (!ec && parser_->is_header_done()) return onReadHeader(ec);
    if (ec && ec != bhttp::error::need_more) return failRead(ec);
  }
  stream_.expires_at(headerDeadline_);
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](ErrorCode ec, size_t) { self->onReadHeader(ec); });
}

void Session::onReadHeader(ErrorCode ec) {
  if (ec) return failRead(ec);
  if (auto refusal = ReadHead(*parser_, remote_, req_)) return refuse(*refusal);
  if (WantsContinue(*parser_, req_)) return doContinue();
  if (!parser_->is_done()) return doReadBody();
  handle();
}

void Session::doContinue() {
  state_ = State::kWriting;
  stream_.expires_after(srv_->opts.writeTimeout);
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                    [self = shared_from_this()](ErrorCode ec, size_t) { self->onContinue(ec); });
}

void Session::onContinue(ErrorCode ec) {
  if (ec) return close();
  doReadBody();
}

void Session::doReadBody() {
  state_ = State::kReading;
  stream_.expires_after(srv_->opts.bodyTimeout);
  bhttp::async_read(stream_, buffer_, *parser_,
                    [self = shared_from_this()](ErrorCode ec, size_t) { self->onReadBody(ec); });
}

void Session::onReadBody(ErrorCode ec) {
  if (ec) return failRead(ec);
  handle();
}

void Session::handle() {
  state_ = State::kHandling;
  stream_.expires_never();
  auto& msg = parser_->get();
  keepAlive_ = msg.keep_alive();
  req_.body = std::move(msg.body());
  parser_.reset();
  Response resp;
  std::shared_ptr<Deferred> later;
  resp.deferrer = [&]() -> std::shared_ptr<Reply> {
    if (!later) {
      auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
      std::lock_guard lk(deferredMu_);
      deferredCancel_ = std::move(cancel);
      if (killed_) deferredCancel_();
      later = std::make_shared<Deferred>(shared_from_this(), std::move(ctx));
    }
    return later;
  };
  try {
    srv_->handler(req_, resp);
  } catch (const std::exception& e) {
    core::Logf("ferncot: http: panic serving {}: {}", remote_, e.what());
    return close();
  } catch (...) {
    core::Logf("ferncot: http: panic serving {}", remote_);
    return close();
  }
  // A deferred answer arrives through reply, when its Reply is sent.
  if (later) return;
  reply(std::move(resp));
}

void Session::reply(Response resp) {
  // Closed meanwhile: by the handler's failure, or by the deadline of a
  // shutdown that passed while the answer was being made.
  if (state_ != State::kHandling) return;
  if (killed_) return close();
  {
    std::lock_guard lk(deferredMu_);
    deferredCancel_ = {};
  }
  keep_ = keepAlive_ && !closing_ && !srv_->stopping &&
          !core::EqualFoldASCII(resp.Get("Connection"), "close");
  Framing framing;
  framing.head = req_.method == "HEAD";
  framing.close = !keep_;
  framing.keepAliveHeader = keep_ && req_.version == 10;
  if (SerializeHead(resp, framing, out_)) {
    if (resp.Body().size() <= kInlineBody) {
      out_ += resp.Body();
    } else {
      sent_ = std::move(resp);
      body_ = sent_.Body();
    }
  }
  req_ = Request{};
  doWrite(false);
}

void Session::doWrite(bool refused) {
  state_ = State::kWriting;
  // A small reply usually fits in the socket's send buffer: write it at
  // once and skip the asynchronous write and its timer; what does not fit
  // goes the asynchronous way.
  ErrorCode ec;
  const size_t total = out_.size() + body_.size();
  size_t n = stream_.socket().write_some(pending(), ec);
  if (!ec && n == total) {
    // With pipelined requests waiting, going on here would recurse once
    // per request; let the scheduler take the next one instead.
    if (buffer_.size() == 0) return onWrite(ec, refused);
    return asio::post(stream_.get_executor(),
                      [self = shared_from_this(), refused] { self->onWrite({}, refused); });
  }
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return close();
  if (!ec) {
    const size_t head = std::min(n, out_.size());
    out_.erase(0, head);
    body_.remove_prefix(n - head);
  }
  stream_.expires_after(srv_->opts.writeTimeout);
  asio::async_write(stream_, pending(), [self = shared_from_this(), refused](ErrorCode ec, size_t) {
    self->onWrite(ec, refused);
  });
}

std::array<asio::const_buffer, 2> Session::pending() const {
  return {asio::buffer(out_), asio::buffer(body_.data(), body_.size())};
}

void Session::onWrite(ErrorCode ec, bool refused) {
  body_ = {};
  sent_ = Response{};
  if (ec) return close();
  if (refused) return linger();
  if (!keep_) {
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    return close();
  }
  doWait();
}

void Session::failRead(ErrorCode ec) {
  std::string_view buffered(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  if (auto refusal = RefusalOf(ec, buffered)) return refuse(*refusal);
  close();
}

void Session::refuse(const Refusal& refusal) {
  keep_ = false;
  parser_.reset();
  Framing framing;
  framing.close = true;
  SerializeReply(refusal.Reply(), framing, out_);
  body_ = {};
  doWrite(true);
}

void Session::linger() {
  state_ = State::kClosing;
  ErrorCode ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream_.expires_after(std::chrono::milliseconds(500));
  buffer_.clear();
  doDrain();
}

void Session::doDrain() {
  stream_.async_read_some(buffer_.prepare(16 * 1024),
                          [self = shared_from_this()](ErrorCode ec, size_t) { self->onDrain(ec); });
}

void Session::onDrain(ErrorCode ec) {
  if (ec) return close();
  doDrain();
}

void Session::close() {
  state_ = State::kClosing;
  ErrorCode ec;
  stream_.socket().close(ec);
}

}  // namespace server
