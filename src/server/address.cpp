/*
 * Turns a listen address into a host and a checked port number, and writes an endpoint back as
 * text. ParseListenAddress separates host and port, then hands the port text to parsePort and
 * passes its error on unchanged. Nothing here resolves names or keeps state.
 */
#include "server/address.h"

namespace server {

namespace {

// The port as a number, or an error in the form Listen reports it.
core::Result<uint16_t> parsePort(std::string_view port) {
  if (port.empty()) return uint16_t{0};
  std::string_view digits = port;
  const bool negative = digits.front() == '-';
  if (digits.front() == '+' || negative) digits.remove_prefix(1);
  // A sign alone leaves no digits and is refused here, as "http" and "80a" are.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return core::Errorf("listen tcp: lookup tcp/" + std::string(port) + ": unknown port");
  }
  uint32_t n = 0;
  for (char d : digits) {
    n = n * 10 + static_cast<uint32_t>(d - '0');
    // Stopping at the first value above 65535 keeps n from wrapping on long input: it gets no
    // higher than 655359.
    if (n > 65535) break;
  }
  // "-0" passes as port 0; "-1" does not.
  if (n > 65535 || (negative && n != 0)) {
    return core::Errorf("listen tcp: address " + std::string(port) + ": invalid port");
  }
  return static_cast<uint16_t>(n);
}

}  // namespace

core::Result<ListenAddress> ParseListenAddress(std::string_view addr) {
  const std::string where = "listen tcp " + std::string(addr);
  ListenAddress out;
  std::string_view port;
  if (!addr.empty() && addr.front() == '[') {
    size_t end = addr.find(']');
    if (end == std::string_view::npos) return core::Errorf(where + ": missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') {
      return core::Errorf(where + ": missing port in address");
    }
    out.host = std::string(addr.substr(1, end - 1));
    // For "[::1]:8096" end is 4, so the host is "::1" and the port text starts at index 6.
    port = addr.substr(end + 2);
  } else {
    // Splitting at the last colon gives "::1:8096" the host "::1", which the check below refuses.
    size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return core::Errorf(where + ": missing port in address");
    out.host = std::string(addr.substr(0, colon));
    if (out.host.find(':') != std::string::npos) {
      return core::Errorf(where + ": too many colons in address");
    }
    port = addr.substr(colon + 1);
  }
  auto number = parsePort(port);
  if (!number.ok()) return number.status();
  out.port = *number;
  return out;
}

std::string EndpointText(const boost::asio::ip::tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

}  // namespace server
