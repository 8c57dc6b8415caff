// Listen addresses: the forms, the port's range and the error texts that the
// start-up failure quotes.
#include "server/address.h"

#include <gtest/gtest.h>

#include <string>

namespace server {
namespace {

TEST(ListenAddress, FormsAndPorts) {
  const struct {
    std::string addr, host;
    int port;  // -1: an error with the text below
    std::string error;
  } cases[] = {
      {":8096", "", 8096, ""},
      {"127.0.0.1:0", "127.0.0.1", 0, ""},
      {"127.0.0.1:", "127.0.0.1", 0, ""},
      {"[::1]:65535", "::1", 65535, ""},
      {"localhost:+80", "localhost", 80, ""},
      {":-0", "", 0, ""},
      {":00080", "", 80, ""},
      // No wrapping at 65536, however long the number.
      {"127.0.0.1:99999", "", -1, "listen tcp: address 99999: invalid port"},
      {":65536", "", -1, "listen tcp: address 65536: invalid port"},
      {"[::1]:99999", "", -1, "listen tcp: address 99999: invalid port"},
      {":4294967376", "", -1, "listen tcp: address 4294967376: invalid port"},
      {":-1", "", -1, "listen tcp: address -1: invalid port"},
      // Not a number: service names are not looked up.
      {"127.0.0.1:http", "", -1, "listen tcp: lookup tcp/http: unknown port"},
      {":0x50", "", -1, "listen tcp: lookup tcp/0x50: unknown port"},
      {": 80", "", -1, "listen tcp: lookup tcp/ 80: unknown port"},
      {":+", "", -1, "listen tcp: lookup tcp/+: unknown port"},
      // The shape of the address itself.
      {"8096", "", -1, "listen tcp 8096: missing port in address"},
      {"[::1", "", -1, "listen tcp [::1: missing ']' in address"},
      {"[::1]8096", "", -1, "listen tcp [::1]8096: missing port in address"},
      {"a:b:c", "", -1, "listen tcp a:b:c: too many colons in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    auto got = ParseListenAddress(c.addr);
    if (c.port < 0) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace server
