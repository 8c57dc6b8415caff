// Redactor: removes the configured tokens from every text that the engine
// stores in a record, writes into an event or logs.
//
// A token can reach such a text in each form in which the service writes it
// into a URL or a header, since git and the HTTP layer may quote those back:
// as written (fetch and fork URLs, the GitHub API's header); query-escaped
// as in Gitea push URLs (the blank as "+"); percent-escaped as user
// information (the blank as %20); and base64-encoded inside a basic
// Authorization header with its user name.
//
// Immutable after construction; redact may be called from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace gitea {
class Client;
}

namespace mirror {

class Redactor {
 public:
  // Either token may be absent (empty, no client); an empty token is never
  // searched for.
  Redactor(std::string_view githubToken, const gitea::Client* gitea);

  // text with every form of every token replaced by "***".
  std::string redact(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first
};

}  // namespace mirror
