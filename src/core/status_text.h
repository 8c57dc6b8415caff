// The reason phrases of HTTP status codes: one table for the whole program,
// read by the server for its status lines and by the HTTP client for the
// status texts of its replies. Pure; safe from any thread.
//
// The phrases are those of Go's net/http (1.22), spelling included ("Request
// Entity Too Large", "Request URI Too Long"): the service's status lines and
// its error texts ("gitea create repo x: 422 Unprocessable Entity") were
// written with them, and clients and tests compare them as text.
#pragma once

#include <string_view>

namespace core {

// The reason phrase of an HTTP status code ("Not Found"), empty when unknown.
std::string_view StatusText(int status);

}  // namespace core
