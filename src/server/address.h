// Addresses as the server reads and writes them: the listen address split
// and checked, and a socket's endpoint as text. Pure functions; safe from
// any thread.
//
// The texts are those of Go's net package, because the service's log and
// its start-up failures quote them: endpoints as "127.0.0.1:8096" and
// "[::1]:8096", and the errors of a listen address that cannot be used,
// which read "listen tcp ...". A port is a decimal number from 0 to 65535
// (an optional sign allowed, an empty port meaning 0); a number outside
// that range fails with Go's "listen tcp: address 99999: invalid port", and
// anything else with Go's text for a service name it cannot find,
// "listen tcp: lookup tcp/http: unknown port". Service names are not looked
// up, and a port is never taken modulo 65536.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/status.h"

namespace server {

struct ListenAddress {
  std::string host;  // as written, without brackets; empty for every interface
  uint16_t port = 0;
};

// Forms: ":8096", "host:8096", "[::1]:8096", "127.0.0.1:" (port 0).
core::Result<ListenAddress> ParseListenAddress(std::string_view addr);

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep);

}  // namespace server
