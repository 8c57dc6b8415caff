// Session: one connection of an HttpServer, from the accept to the close.
//
// One state machine, its asynchronous steps in pairs (doX starts, onX goes
// on), all on the connection's strand:
//
//   doWait/onWait              idle until the first byte of a request
//   doReadHeader/onReadHeader  the header, under one absolute deadline
//   doContinue/onContinue      "100 Continue", when the client waits for it
//   doReadBody/onReadBody      the body, within the body limit
//   handle                     the handler; then, unless it deferred its
//                              answer (Response::Defer), reply
//   reply                      the answer is serialized; for a deferred
//                              one this step runs when the Reply is sent
//   doWrite/onWrite            the reply; then doWait again, or the close
//   refuse                     the answer to a request that cannot be served,
//                              written as a reply is; then linger
//   doDrain/onDrain            after a refusal, for a short while: read and
//                              drop what the client still sends, so that the
//                              close does not reset the connection before
//                              the client has read the answer
//
// Created by the listener for each accepted socket and kept alive by its own
// pending operations, and by the Reply of a deferred answer until that is
// sent; closeWhenIdle and closeNow may be called from any thread.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "server/http_server_impl.h"
#include "server/message.h"
#include "server/request_parser.h"

namespace server {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Socket&& socket, std::shared_ptr<HttpServer::Impl> srv);
  ~Session();

  void start();

  // On shutdown: a connection waiting for a request goes at once, the others
  // after their current reply.
  void closeWhenIdle();
  // At the shutdown's deadline: the connection goes now, and the reply of a
  // handler still running is not sent.
  void closeNow();

 private:
  using SteadyClock = std::chrono::steady_clock;
  using ErrorCode = boost::beast::error_code;
  enum class State { kWaiting, kReading, kHandling, kWriting, kClosing };
  class Deferred;  // the Reply of an answer sent later

  void doWait();
  void onWait(ErrorCode ec, size_t n);
  void doReadHeader();
  void onReadHeader(ErrorCode ec);
  void doContinue();
  void onContinue(ErrorCode ec);
  void doReadBody();
  void onReadBody(ErrorCode ec);
  void handle();
  void reply(Response resp);
  void doWrite(bool refused);
  // What is left of the reply: the head's rest, then the body's.
  std::array<boost::asio::const_buffer, 2> pending() const;
  void onWrite(ErrorCode ec, bool refused);
  void failRead(ErrorCode ec);
  void refuse(const Refusal& refusal);
  void linger();
  void doDrain();
  void onDrain(ErrorCode ec);
  void close();

  Stream stream_;
  std::shared_ptr<HttpServer::Impl> srv_;
  SteadyClock::time_point acceptedAt_;
  SteadyClock::time_point headerDeadline_;
  std::string remote_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request req_;
  // The reply being written: its head (with the body when small), then the
  // rest of a large body, which stays where the handler left it (its own
  // string, or a rendering shared with other replies).
  std::string out_;
  Response sent_;          // holds a large body while it is written
  std::string_view body_;  // not yet written
  State state_ = State::kWaiting;
  bool first_ = true;
  bool keep_ = false;
  bool keepAlive_ = false;  // the request in hand allows keeping the connection
  std::mutex deferredMu_;
  core::Canceler deferredCancel_;  // under deferredMu_: ends a deferred answer's context
  bool closing_ = false;
  std::atomic<bool> killed_{false};
};

}  // namespace server
