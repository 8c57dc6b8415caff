// Inside of server::HttpServer: the state that the listener and its
// connections share. The acceptor and its retry timer are touched only on
// the accept strand; the fields marked "under mu" from any thread with mu
// held.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "server/http_server.h"
#include "server/message.h"

namespace server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Concrete executor types throughout: a type-erased executor costs an
// allocation and indirections on every operation.
using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<tcp, Strand>;
using Stream = boost::beast::basic_stream<tcp, Strand>;

class Session;

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Handler h, HttpServerOptions o)
      : handler(std::move(h)),
        opts(o),
        acceptStrand(asio::make_strand(ioc)),
        acceptor(acceptStrand),
        acceptRetry(acceptStrand) {}

  // Constant after construction.
  const Handler handler;
  const HttpServerOptions opts;

  asio::io_context ioc;
  Strand acceptStrand;
  tcp::acceptor acceptor;
  asio::steady_timer acceptRetry;
  std::chrono::milliseconds acceptDelay{0};

  // Read without the lock by connections deciding whether to keep alive.
  std::atomic<bool> stopping{false};
  std::atomic<int> serving{0};  // Serve calls running

  std::mutex mu;
  std::condition_variable cv;  // signalled when the last connection goes
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // under mu
  bool listening = false;                                         // under mu
  bool shuttingDown = false;                                      // under mu
  uint16_t port = 0;                                              // under mu

  void doAccept();
  void onAccept(const boost::system::error_code& ec, Socket socket);
  // Closes the acceptor on its strand.
  void stopAccepting();

  // Registers a connection; returns whether the server is shutting down
  // already.
  bool add(Session* s, std::weak_ptr<Session> w);
  void remove(Session* s);
  // The connections still open, with mu held.
  std::vector<std::shared_ptr<Session>> liveLocked();
};

}  // namespace server
