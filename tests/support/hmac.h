// The signature a webhook sender puts on a delivery, computed by the
// openssl tool, so that tests check the service's HMAC against a separate
// implementation.
#pragma once

#include <string>
#include <string_view>

namespace fake {

// The hex HMAC-SHA256 of body with key secret, from `openssl dgst -sha256
// -hmac`; a failure of the tool is a test failure and gives "".
std::string OpensslHMAC(std::string_view secret, std::string_view body);

}  // namespace fake
