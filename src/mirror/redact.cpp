#include "mirror/redact.h"

#include <algorithm>

#include "core/base64.h"
#include "core/text.h"
#include "gitea/client.h"

namespace mirror {

Redactor::Redactor(std::string_view githubToken, const gitea::Client* gitea) {
  // basic: the value of the basic Authorization header that carries t.
  auto addToken = [this](std::string_view t, std::string basic) {
    if (t.empty()) return;
    const std::string query = gitea::QueryEscape(t);
    secrets_.emplace_back(t);
    secrets_.push_back(query);
    // Query escaping writes every "+" of the token as %2B, so a "+" left
    // in its result stands for a blank.
    secrets_.push_back(core::ReplaceAll(query, "+", "%20"));
    secrets_.push_back(std::move(basic));
  };
  addToken(githubToken, core::EncodeBase64("x-access-token:" + std::string(githubToken)));
  if (gitea != nullptr) addToken(gitea->token(), gitea->BasicAuth());
  // Longer forms first, so that a token inside another form never leaves
  // part of that form behind.
  std::sort(secrets_.begin(), secrets_.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string Redactor::redact(std::string_view text) const {
  std::string out(text);
  for (const auto& s : secrets_) {
    if (out.find(s) != std::string::npos) out = core::ReplaceAll(out, s, "***");
  }
  return out;
}

}  // namespace mirror
