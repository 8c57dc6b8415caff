/*
 * Binds a listening socket, accepts connections on it and hands each one to a Session, with all
 * asynchronous work run by the threads inside Serve. Listen must succeed before Serve, which
 * starts the accept loop; onAccept then keeps it going by calling doAccept again. The session
 * table, the shutdown flags and the port are shared under mu. Shutdown closes the acceptor, asks
 * the sessions to finish and waits on cv until remove has emptied the table or the context ends.
 */
#include "server/http_server.h"

#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "server/address.h"
#include "server/http_server_impl.h"
#include "server/session.h"

namespace server {

namespace {

// An error's message as the service logs it: lower case first, unless it
// begins with an acronym.
std::string errorText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  // "Permission denied" becomes "permission denied"; a second capital, as in "IO error", leaves
  // the text alone.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && !(m.size() > 1 && m[1] >= 'A' && m[1] <= 'Z')) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

}  // namespace

void RaiseOpenFileLimit() {
  struct rlimit rl;
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  if (rl.rlim_cur == rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  (void)setrlimit(RLIMIT_NOFILE, &rl);
}

bool HttpServer::Impl::add(Session* s, std::weak_ptr<Session> w) {
  std::lock_guard lk(mu);
  sessions.emplace(s, std::move(w));
  // Read under the same lock as the insertion: a session added too late for the list that Shutdown
  // or the destructor takes sees true here, so none slips between the two.
  return shuttingDown;
}

void HttpServer::Impl::remove(Session* s) {
  std::lock_guard lk(mu);
  sessions.erase(s);
  // Wakes Shutdown, which waits for the table to empty.
  if (sessions.empty()) cv.notify_all();
}

// The caller must hold mu. The strong references let it release mu before closing the sessions;
// entries whose session is already being destroyed are skipped.
std::vector<std::shared_ptr<Session>> HttpServer::Impl::liveLocked() {
  std::vector<std::shared_ptr<Session>> live;
  for (auto& [p, w] : sessions) {
    if (auto s = w.lock()) live.push_back(std::move(s));
  }
  return live;
}

void HttpServer::Impl::stopAccepting() {
  // A raw pointer: the handler runs on this Impl's own io_context, so never
  // after the Impl, and holding it would keep the Impl alive from inside.
  asio::post(acceptStrand, [impl = this] {
    boost::system::error_code ec;
    // Closing aborts a pending accept, and cancelling the timer ends a pending retry; both
    // handlers then return without starting another accept.
    impl->acceptor.close(ec);
    impl->acceptRetry.cancel();
  });
}

void HttpServer::Impl::doAccept() {
  // One accept is started at a time. The new socket gets a strand of its own, so its handlers do
  // not overlap although several threads run ioc.
  acceptor.async_accept(
      asio::make_strand(ioc),
      [self = shared_from_this()](const boost::system::error_code& ec, Socket socket) {
        self->onAccept(ec, std::move(socket));
      });
}

void HttpServer::Impl::onAccept(const boost::system::error_code& ec, Socket socket) {
  if (!acceptor.is_open() || ec == asio::error::operation_aborted) return;
  // Repeated failures wait 5, 10, 20 ms and so on up to 640, then 1000 ms each time.
  if (ec) {
    // Out of descriptors and the like: wait and retry, doubling the pause.
    acceptDelay = acceptDelay.count() == 0
                      ? std::chrono::milliseconds(5)
                      : std::min(acceptDelay * 2, std::chrono::milliseconds(1000));
    core::Logf("ferncot: http: accept error: {}; retrying in {}ms", errorText(ec),
               acceptDelay.count());
    acceptRetry.expires_after(acceptDelay);
    acceptRetry.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e && self->acceptor.is_open()) self->doAccept();
    });
    return;
  }
  // A success resets the pause, so the next failure starts again at 5 ms.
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
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
    live = impl_->liveLocked();
  }
  for (auto& s : live) s->closeNow();
  live.clear();
  impl_->stopAccepting();
  if (impl_->serving > 0) {
    impl_->ioc.stop();  // misuse: Serve is still running; its threads end soon
    return;
  }
  // An io_context that has run out of work stays stopped, and run_for would return at once without
  // this. The two seconds bound the wait for the remaining handlers.
  impl_->ioc.restart();
  impl_->ioc.run_for(std::chrono::seconds(2));
}

core::Status HttpServer::Listen(std::string_view addr) {
  RaiseOpenFileLimit();
  const std::string where = "listen tcp " + std::string(addr);
  auto parsed = ParseListenAddress(addr);
  if (!parsed.ok()) return parsed.status();
  const std::string& host = parsed->host;
  const std::string port = std::to_string(parsed->port);

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  asio::ip::tcp::resolver resolver(impl_->ioc);
  const auto flags = tcp::resolver::passive | tcp::resolver::numeric_service;
  auto results = resolver.resolve(host.empty() ? std::string("::") : host, port, flags, ec);
  // An empty host means every interface: "::" is tried first, and the IPv4 wildcard only if that
  // does not resolve.
  if (ec && host.empty()) results = resolver.resolve("0.0.0.0", port, flags, ec);
  if (ec)
    return core::Errorf(where + ": lookup " + (host.empty() ? port : host) + ": " + errorText(ec));
  for (const auto& r : results) candidates.push_back(r.endpoint());
  if (candidates.empty()) return core::Errorf(where + ": no suitable address found");
  auto v4 = std::find_if(candidates.begin(), candidates.end(),
                         [](const tcp::endpoint& e) { return e.address().is_v4(); });
  tcp::endpoint ep = host.empty() || v4 == candidates.end() ? candidates.front() : *v4;

  auto open = [&](const tcp::endpoint& e) -> boost::system::error_code {
    boost::system::error_code err;
    impl_->acceptor.open(e.protocol(), err);
    if (err) return err;
    impl_->acceptor.set_option(asio::socket_base::reuse_address(true), err);
    // Lets the IPv6 wildcard socket take IPv4 connections too; it has to be set before bind. An
    // error from either option is dropped by the clear below, so it does not fail Listen.
    if (host.empty() && e.address().is_v6())
      impl_->acceptor.set_option(asio::ip::v6_only(false), err);
    err.clear();
    impl_->acceptor.bind(e, err);
    if (err) {
      boost::system::error_code ignored;
      // The acceptor must be closed again before a second call of open can use it.
      impl_->acceptor.close(ignored);
      return err;
    }
    impl_->acceptor.listen(asio::socket_base::max_listen_connections, err);
    return err;
  };
  // Built before the IPv4 fallback changes ep, so an error names the address first tried, such as
  // ":8096".
  std::string shown = host.empty() ? ":" + std::to_string(ep.port()) : EndpointText(ep);
  ec = open(ep);
  // A port in use is not retried on IPv4: that bind might succeed and hide the conflict.
  if (ec && host.empty() && ep.address().is_v6() && ec != asio::error::address_in_use) {
    ep = tcp::endpoint(tcp::v4(), ep.port());  // no IPv6 on this host
    ec = open(ep);
  }
  if (ec) return core::Errorf("listen tcp " + shown + ": bind: " + errorText(ec));
  std::lock_guard lk(impl_->mu);
  // Asks the socket, since port 0 in the request means that the OS chose the number.
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->listening = true;
  return core::OkStatus();
}

uint16_t HttpServer::Port() const {
  std::lock_guard lk(impl_->mu);
  return impl_->port;
}

core::Status HttpServer::Serve() {
  {
    std::lock_guard lk(impl_->mu);
    // Checked before listening, so a Shutdown that came first gives ok even if Listen was never
    // called.
    if (impl_->shuttingDown) return core::OkStatus();
    if (!impl_->listening) return core::Errorf("http: server is not listening");
  }
  asio::post(impl_->acceptStrand, [impl = impl_] { impl->doAccept(); });
  auto run = [impl = impl_] {
    for (;;) {
      // An exception from a handler leaves ioc.run() but does not stop the io_context, so the
      // thread logs it and goes back in. A normal return means that no work is left or the context
      // was stopped.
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
  // Starts at 1 because the calling thread runs the loop too: 4 threads means 3 new ones.
  for (int i = 1; i < impl_->opts.threads; ++i) threads.emplace_back(run);
  run();
  for (auto& t : threads) t.join();
  impl_->serving--;
  return core::OkStatus();
}

core::Status HttpServer::Shutdown(const core::Context& ctx) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shuttingDown = true;
    impl_->stopping = true;
    live = impl_->liveLocked();
  }
  impl_->stopAccepting();
  for (auto& s : live) s->closeWhenIdle();
  // Dropped before the wait, so that this list does not itself keep finished sessions alive.
  live.clear();

  // Makes the end of ctx wake cv; otherwise the wait below would notice it only when a session's
  // removal notified.
  auto sub = core::NotifyOnDone(ctx, impl_->mu, impl_->cv);
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->sessions.empty() || ctx.Done(); });
  // An empty table counts as success even if ctx ended at the same moment.
  if (impl_->sessions.empty()) return core::OkStatus();
  // Listed afresh, since sessions may have come or gone during the wait. They are closed without
  // mu held, and their removal is not waited for.
  live = impl_->liveLocked();
  lk.unlock();
  for (auto& s : live) s->closeNow();
  return ctx.Err();
}

}  // namespace server
