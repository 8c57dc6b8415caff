// What a webhook delivery says about itself, from its headers: whether its
// signature holds, which kind of event it carries and its delivery id.
//
// Three senders are told apart by the route a delivery arrives on:
//   GitHub:          X-Hub-Signature-256 "sha256=" + hex HMAC-SHA256 of the
//                    raw body; X-GitHub-Event; X-GitHub-Delivery.
//   Gitea / Forgejo: X-Gitea-Signature (Forgejo also X-Forgejo-Signature),
//                    hex HMAC-SHA256 of the body; X-Gitea-Event /
//                    X-Forgejo-Event; X-Gitea-Delivery / X-Forgejo-Delivery.
//   GitLab:          X-Gitlab-Token, the secret itself; X-Gitlab-Event;
//                    Idempotency-Key, the same for every retry of an event.
//
// All functions are pure and safe from any thread.
#pragma once

#include <functional>
#include <string_view>

#include "core/status.h"

namespace webhook {

enum class Sender { kGitHub, kGitea, kGitLab };

// "github", "gitea", "gitlab": the sender as the service names it in its
// routes and events.
std::string_view SenderName(Sender sender);

// The value of the first request header of that name (matched without
// regard to case), or empty when there is none.
using HeaderLookup = std::function<std::string_view(std::string_view name)>;

// Whether the delivery was signed with secret: ok, or why not. Signatures
// are compared in constant time; an empty secret never verifies.
core::Status Verify(Sender sender, const HeaderLookup& headers, std::string_view body,
                    std::string_view secret);

enum class EventKind {
  kPush,  // a push of branches or tags
  kPing,  // GitHub's test delivery when a hook is made
  kOther,
};

// The kind of event a delivery carries. GitLab's system hooks say it in the
// body's object_kind (or event_name), which is why the body is needed.
EventKind EventOf(Sender sender, const HeaderLookup& headers, std::string_view body);

// The event as the sender names it in its event header ("push", "ping",
// "Tag Push Hook"), or empty when there is none.
std::string_view EventName(Sender sender, const HeaderLookup& headers);

// The sender's id of this delivery, kept across redeliveries; empty when the
// sender gave none.
std::string_view DeliveryID(Sender sender, const HeaderLookup& headers);

}  // namespace webhook
