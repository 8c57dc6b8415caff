// The reply's wire form: a Response as the bytes of an HTTP/1.1 reply.
// A pure function (the Date text is cached per thread); safe from any
// thread.
//
// The form is that of Go's net/http server (1.22), which clients and tests
// read: the status line "HTTP/1.1 <code> <text>" ("status code <code>" for a
// code without a text), a Date header unless the handler set one, and
// Content-Length for every status that may carry a body. Header fields with
// invalid names are dropped and CR or LF inside values become blanks, so no
// handler can split a reply; the server sets Content-Length, Connection and
// Transfer-Encoding itself, whatever the handler put there.
#pragma once

#include <string>

#include "server/message.h"

namespace server {

struct Framing {
  bool head = false;             // a reply to HEAD: the body's length, not the body
  bool close = false;            // "Connection: close": the connection ends after it
  bool keepAliveHeader = false;  // "Connection: keep-alive", for a kept HTTP/1.0 connection
};

// Replaces out with the reply's bytes.
void SerializeReply(const Response& resp, const Framing& framing, std::string& out);
// Replaces out with the reply's head only; true when the body (resp.Body())
// follows it on the wire, false for HEAD and for statuses without a body.
bool SerializeHead(const Response& resp, const Framing& framing, std::string& out);

}  // namespace server
