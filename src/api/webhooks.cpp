// The webhook endpoints: a push delivered by GitHub, Gitea (or Forgejo) or
// GitLab syncs every enabled mirror of the pushed repository, as the sync
// endpoint would, without the bearer token: the delivery's signature over
// the body, made with the shared secret, stands for it.
//
// A delivery passes these checks in order:
//   1. no secret configured: 404 "404 page not found" (plain text) for
//      every method, the answer of a path the service does not have, so
//      that the switched-off routes show nothing and cost nothing;
//   2. a method other than POST: 405, as the router answers for its routes;
//   3. a body over kMaxBody: 413, before any work on it is done;
//   4. the signature: 401 {"error":"unauthorized"}, before the body is
//      parsed, so that nothing unsigned reaches the JSON reader or learns
//      which repositories are mirrored;
//   5. the event: anything but a push (or tag push) is answered 200
//      {"ignored":"<event>","synced":[]} and does nothing;
//   6. the payload's repository URLs (400 "invalid json" when the body is
//      not a JSON object) and the mirrors of that repository (500 when the
//      store fails);
//   7. the delivery id: one seen in the last hour is answered 200
//      {"replay":true,"synced":[]} and syncs nothing. It comes after the
//      steps that can fail, so a delivery answered 400 or 500 is remembered
//      nowhere and its sender's retry, which keeps the id, is served. A
//      delivery without an id is never taken for a repeat;
//   8. each mirror found is synced as POST /api/v1/mirrors/{id}/sync does
//      (never forced, merged with a run already waiting), after an "info"
//      event "webhook"; the answer is 202 {"synced":[ids]}, possibly [].
// The secret is only compared: no answer, event or log line carries it.
#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "mirror/engine.h"
#include "store/store.h"
#include "webhook/identity.h"

namespace api {

namespace {

// Push payloads stay well below this (GitHub, which caps deliveries at
// 25 MB, bounds the commits it lists in one); the server's own cap is 8 MiB.
constexpr size_t kMaxBody = 5 * 1024 * 1024;

// {"synced":[ids]}, after the fields that say why nothing was synced
// (keys in sorted order, as every literal object of the API).
template <typename Before>
void writeSynced(Response& resp, int status, const std::vector<int64_t>& ids, Before before) {
  writeJSON(resp, status, [&](core::JsonWriter& w) {
    w.BeginObject();
    before(w);
    w.Key("synced").BeginArray();
    for (int64_t id : ids) w.Int(id);
    w.EndArray().EndObject();
  });
}

}  // namespace

void Server::githubWebhook(const Request& req, Response& resp) const {
  serveWebhook(webhook::Sender::kGitHub, req, resp);
}

void Server::giteaWebhook(const Request& req, Response& resp) const {
  serveWebhook(webhook::Sender::kGitea, req, resp);
}

void Server::gitlabWebhook(const Request& req, Response& resp) const {
  serveWebhook(webhook::Sender::kGitLab, req, resp);
}

void Server::serveWebhook(webhook::Sender sender, const Request& req, Response& resp) const {
  if (webhookSecret.empty()) return PlainError(resp, 404, "404 page not found");
  if (req.method != "POST") {
    resp.Set("Allow", "GET, HEAD, POST");
    return PlainError(resp, 405, "Method Not Allowed");
  }
  if (req.body.size() > kMaxBody) return fail(resp, 413, "request body too large");

  const webhook::HeaderLookup headers = [&req](std::string_view name) { return req.Header(name); };
  if (!webhook::Verify(sender, headers, req.body, webhookSecret).ok()) {
    return fail(resp, 401, "unauthorized");
  }

  const std::string_view event = webhook::EventName(sender, headers);
  if (webhook::EventOf(sender, headers, req.body) != webhook::EventKind::kPush) {
    return writeSynced(resp, 200, {}, [&](core::JsonWriter& w) { w.Field("ignored", event); });
  }

  auto repos = webhook::PushIdentities(sender, req.body);
  if (!repos.ok()) return fail(resp, 400, "invalid json");
  auto ids = sources.Mirrors(store, *repos);
  if (!ids.ok()) return failStore(resp, ids.status());
  // Read again, as the sync endpoint reads its mirror: the index may lag a
  // change made a moment ago.
  std::vector<store::Mirror> targets;
  for (int64_t id : *ids) {
    auto m = store.GetMirror(id);
    if (!m.ok()) {
      if (m.status().code() == core::Code::kNotFound) continue;  // deleted meanwhile
      return failStore(resp, m.status());
    }
    if (m->Enabled) targets.push_back(std::move(*m));
  }

  const std::string_view name = webhook::SenderName(sender);
  if (std::string_view id = webhook::DeliveryID(sender, headers);
      !id.empty() && deliveries.Seen(fmt::format("{}:{}", name, id))) {
    return writeSynced(resp, 200, {}, [](core::JsonWriter& w) { w.Field("replay", true); });
  }

  const std::string message = fmt::format("{} {} event", name, event);
  std::vector<int64_t> synced;
  for (auto& m : targets) {
    const int64_t id = m.ID;
    // Before the run starts, so that it comes first in the log.
    store.AddEvent(id, "info", "webhook", message);
    if (auto st = engine.Queue(std::move(m), false); !st.ok()) return failStore(resp, st);
    synced.push_back(id);
  }
  writeSynced(resp, 202, synced, [](core::JsonWriter&) {});
}

}  // namespace api
