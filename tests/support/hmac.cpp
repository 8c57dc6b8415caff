/*
 * Pipes the body through the openssl tool's standard input and cuts the hex digest out of what it
 * prints.
 */
#include "support/hmac.h"

#include <gtest/gtest.h>

#include "support/git_fixtures.h"

namespace fake {

std::string OpensslHMAC(std::string_view secret, std::string_view body) {
  CommandResult r =
      RunCommand({"openssl", "dgst", "-sha256", "-hmac", std::string(secret)}, {}, body);
  EXPECT_EQ(r.status, 0) << r.err;
  // "SHA2-256(stdin)= <hex>\n", or "(stdin)= <hex>" in older versions.
  size_t eq = r.out.rfind("= ");
  if (r.status != 0 || eq == std::string::npos) {
    ADD_FAILURE() << "unexpected openssl output: " << r.out;
    return "";
  }
  // Skipping the two characters of "= " turns "(stdin)= ab12\n" into "ab12\n", and the loop then
  // drops the newline.
  std::string hex = r.out.substr(eq + 2);
  while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r' || hex.back() == ' ')) {
    hex.pop_back();
  }
  return hex;
}

}  // namespace fake
