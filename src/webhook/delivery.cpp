/*
 * Authenticates a webhook request against a shared secret and works out which event it reports,
 * for three senders that use different headers. Verify picks the sender's scheme: GitHub and Gitea
 * go through an HMAC-SHA256 of the body, GitLab through a comparison of its token with the secret.
 * EventOf reduces the sender's event name to a push, a ping or something else, and reads the body
 * only for GitLab system hooks. Nothing is kept between calls, and EventOf and DeliveryID do no
 * verification themselves, so their answers are only as good as an earlier successful Verify on
 * the same request.
 */
#include "webhook/delivery.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

namespace webhook {

namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

// An empty string_view may carry a null data(), so empty input is given the address of a real byte
// instead; the length passed beside it stays 0, and that byte is never hashed.
const unsigned char* bytes(std::string_view s) {
  static const unsigned char kEmpty = 0;
  return s.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(s.data());
}

// The key goes in without bytes() because Verify has already turned away an empty secret. The
// result is nullopt when OpenSSL fails or reports a length other than 32 bytes.
std::optional<Digest> hmacSHA256(std::string_view key, std::string_view body) {
  Digest d{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), bytes(body), body.size(),
           d.data(), &len) == nullptr ||
      len != d.size()) {
    return std::nullopt;
  }
  return d;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Takes exactly 64 hex digits, in either case, and nothing else. Each pair makes one byte: "aF"
// gives 10 and 15, so 10 << 4 | 15 = 175. The -1 of a bad digit is caught before the shift.
std::optional<Digest> parseHex(std::string_view hex) {
  Digest d{};
  if (hex.size() != 2 * d.size()) return std::nullopt;
  for (size_t i = 0; i < d.size(); ++i) {
    int hi = hexValue(hex[2 * i]), lo = hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

// The header name serves only the error texts. The digest is computed over the body exactly as
// passed, so a caller must hand in the received bytes, not re-serialized JSON.
core::Status checkHMAC(std::string_view header, std::string_view hex, std::string_view body,
                       std::string_view secret) {
  auto given = parseHex(hex);
  if (!given) return core::Errorf(std::string(header) + " is not a hex SHA-256 digest");
  auto want = hmacSHA256(secret, body);
  if (!want) return core::Errorf("webhook: HMAC failed");
  // Comparing decoded bytes makes the case of the hex digits irrelevant, and CRYPTO_memcmp takes
  // the same time wherever the first difference lies.
  if (CRYPTO_memcmp(given->data(), want->data(), want->size()) != 0) {
    return core::Errorf(std::string(header) + " does not match the body");
  }
  return core::OkStatus();
}

// A token compared with the secret: both are hashed first, so that the
// comparison takes the same time whatever their lengths.
core::Status checkToken(std::string_view token, std::string_view secret) {
  Digest a{}, b{};
  if (SHA256(bytes(token), token.size(), a.data()) == nullptr ||
      SHA256(bytes(secret), secret.size(), b.data()) == nullptr) {
    return core::Errorf("webhook: SHA-256 failed");
  }
  if (CRYPTO_memcmp(a.data(), b.data(), a.size()) != 0) {
    return core::Errorf("X-Gitlab-Token does not match");
  }
  return core::OkStatus();
}

// The first header of names that is present, with its name.
std::pair<std::string_view, std::string_view> firstOf(
    const HeaderLookup& headers, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    // An empty value counts as absent, so the search moves on to the next name; when none is left,
    // both returned views are empty.
    if (std::string_view v = headers(n); !v.empty()) return {n, v};
  }
  return {};
}

// The first of the two keys that holds a string decides alone: an object_kind of "merge_request"
// gives kOther even if event_name says "push". A missing or non-string object_kind falls through
// to event_name.
EventKind gitlabSystemEvent(std::string_view body) {
  // With exceptions turned off, malformed JSON yields a discarded value, which fails the is_object
  // test and ends as kOther.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return EventKind::kOther;
  for (const char* key : {"object_kind", "event_name"}) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) continue;
    const auto& kind = it->get_ref<const std::string&>();
    return kind == "push" || kind == "tag_push" ? EventKind::kPush : EventKind::kOther;
  }
  return EventKind::kOther;
}

}  // namespace

std::string_view SenderName(Sender sender) {
  switch (sender) {
    case Sender::kGitHub:
      return "github";
    case Sender::kGitea:
      return "gitea";
    case Sender::kGitLab:
      return "gitlab";
  }
  return "unknown";
}

core::Status Verify(Sender sender, const HeaderLookup& headers, std::string_view body,
                    std::string_view secret) {
  // Refused before any header is read, since an HMAC with an empty key could be computed by
  // anyone.
  if (secret.empty()) return core::Errorf("no webhook secret is configured");
  switch (sender) {
    case Sender::kGitHub: {
      std::string_view sig = headers("X-Hub-Signature-256");
      if (sig.empty()) return core::Errorf("missing X-Hub-Signature-256");
      constexpr std::string_view kPrefix = "sha256=";
      if (!sig.starts_with(kPrefix)) {
        return core::Errorf("X-Hub-Signature-256 does not begin with \"sha256=\"");
      }
      // Only the digits after the 7-character prefix are passed on, as parseHex accepts nothing
      // but the digest; Gitea's header is passed whole.
      return checkHMAC("X-Hub-Signature-256", sig.substr(kPrefix.size()), body, secret);
    }
    case Sender::kGitea: {
      auto [name, sig] = firstOf(headers, {"X-Gitea-Signature", "X-Forgejo-Signature"});
      if (sig.empty()) return core::Errorf("missing X-Gitea-Signature");
      return checkHMAC(name, sig, body, secret);
    }
    case Sender::kGitLab: {
      std::string_view token = headers("X-Gitlab-Token");
      if (token.empty()) return core::Errorf("missing X-Gitlab-Token");
      return checkToken(token, secret);
    }
  }
  return core::Errorf("unknown webhook sender");
}

// The view returned owns no text, so it must not outlive the header storage behind the lookup. It
// is empty when the header is missing, which EventOf turns into kOther.
std::string_view EventName(Sender sender, const HeaderLookup& headers) {
  switch (sender) {
    case Sender::kGitHub:
      return headers("X-GitHub-Event");
    case Sender::kGitea:
      return firstOf(headers, {"X-Gitea-Event", "X-Forgejo-Event"}).second;
    case Sender::kGitLab:
      return headers("X-Gitlab-Event");
  }
  return {};
}

EventKind EventOf(Sender sender, const HeaderLookup& headers, std::string_view body) {
  const std::string_view e = EventName(sender, headers);
  switch (sender) {
    case Sender::kGitHub:
      if (e == "push") return EventKind::kPush;
      if (e == "ping") return EventKind::kPing;
      return EventKind::kOther;
    case Sender::kGitea:
      // A tag push is a "push" as well; "create" comes beside it.
      return e == "push" ? EventKind::kPush : EventKind::kOther;
    case Sender::kGitLab: {
      if (e == "Push Hook" || e == "Tag Push Hook") return EventKind::kPush;
      if (e == "System Hook") return gitlabSystemEvent(body);
      return EventKind::kOther;
    }
  }
  return EventKind::kOther;
}

// Empty when the sender gave no identifier, so a caller must not treat two empty results as the
// same delivery.
std::string_view DeliveryID(Sender sender, const HeaderLookup& headers) {
  switch (sender) {
    case Sender::kGitHub:
      return headers("X-GitHub-Delivery");
    case Sender::kGitea:
      return firstOf(headers, {"X-Gitea-Delivery", "X-Forgejo-Delivery"}).second;
    case Sender::kGitLab:
      return headers("Idempotency-Key");
  }
  return {};
}

}  // namespace webhook
