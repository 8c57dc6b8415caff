// The import of a whole GitHub account: POST /api/v1/imports lists the
// account's repositories and makes a mirror of each one that is not
// mirrored yet, each exactly as POST /api/v1/mirrors makes one
// (Server::addMirror).
//
//   request  {"source_url":"https://github.com/ORG", "interval_seconds":N,
//             "releases_backup":B, "include_forks":B, "include_archived":B}
//            (all but source_url optional; forks and archived repositories
//            are left out unless asked for)
//   200      {"created":[Mirror, ...], "skipped":[{"source_url":U,"reason":R}, ...]}
//   400      "invalid json"; "invalid account url: ..." (api/account_url.h)
//   404      "account not found: LOGIN"
//   500      a store error reading the mirrors; no GitHub client
//   502      GitHub's failure to say who the account is or to list it
//
// Both lists follow GitHub's listing order. A repository is skipped, with
// its canonical source URL (the clone URL as listed when that is refused),
// for the first of these that holds: "invalid source url" (its clone URL
// is not an https URL on GitHub's web host),
// "fork", "archived", "already mirrored" (a mirror of the same canonical
// source URL exists: the one that creation stores, so whatever form it was
// added in). The clone URL comes from outside: taken as GitHub gives it, a
// file:// URL or a local path would have the new mirror copy whatever
// repository lies at that path on this machine. The import is
// not one transaction: each mirror is created on its own, and one whose
// creation fails is skipped with the store's error as its reason while the
// import goes on; a creation that loses a race with another one of the
// same source is "already mirrored".
//
// The listing takes a request to GitHub per 100 repositories and then one
// store insert per mirror, seconds in all: the handler defers its answer
// and runs the import on a thread of its own, so the I/O threads go on
// serving others. The thread uses the server only until it sends the
// answer, and the HTTP server's threads (and with them the service's
// stop) wait for that answer; at the shutdown deadline the answer's
// context ends, the listing is abandoned and no further mirror is made.
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "api/account_url.h"
#include "api/api.h"
#include "core/log.h"
#include "github/client.h"
#include "github/public_urls.h"
#include "store/store.h"

namespace api {

namespace {

struct ImportReq {
  std::string sourceURL;
  int64_t intervalSeconds = 0;
  bool releasesBackup = false;
  bool includeForks = false;
  bool includeArchived = false;
};

const Fields<ImportReq>& importFields() {
  static const Fields<ImportReq> f = Fields<ImportReq>()
                                         .Field("source_url", &ImportReq::sourceURL)
                                         .Field("interval_seconds", &ImportReq::intervalSeconds)
                                         .Field("releases_backup", &ImportReq::releasesBackup)
                                         .Field("include_forks", &ImportReq::includeForks)
                                         .Field("include_archived", &ImportReq::includeArchived);
  return f;
}

struct Skipped {
  std::string sourceURL;
  std::string reason;
};

void runImport(const Server& s, const core::Context& ctx, const std::string& login,
               const ImportReq& body, Response& resp) {
  auto account = s.github->GetAccount(ctx, login);
  if (!account.ok()) return fail(resp, 502, account.status().message());
  if (!account->has_value()) return fail(resp, 404, "account not found: " + login);
  auto repos = s.github->ListAccountRepos(ctx, **account);
  if (!repos.ok()) return fail(resp, 502, repos.status().message());

  auto existing = s.store.ListMirrors();
  if (!existing.ok()) return failStore(resp, existing.status());
  std::unordered_set<std::string> mirrored;
  for (const auto& m : *existing) mirrored.insert(m.SourceURL);
  // On a shared database every new path is compared with all of them: read
  // once for the whole import.
  std::vector<std::string> pathsHere;
  if (s.store.Shared()) pathsHere = s.localPathsHere(*existing);

  std::vector<store::Mirror> created;
  std::vector<Skipped> skipped;
  for (const auto& r : *repos) {
    if (ctx.Done()) break;  // nobody waits for the answer any more
    auto src = parseSource(r.CloneURL);
    if (!src.ok() || src->host != github::kWebHost || !src->sourceURL.starts_with("https://")) {
      skipped.push_back({r.CloneURL, "invalid source url"});
      continue;
    }
    const char* reason = nullptr;
    if (r.Fork && !body.includeForks) {
      reason = "fork";
    } else if (r.Archived && !body.includeArchived) {
      reason = "archived";
    } else if (mirrored.count(src->sourceURL) > 0) {
      reason = "already mirrored";
    }
    if (reason != nullptr) {
      skipped.push_back({src->sourceURL, reason});
      continue;
    }
    auto m = s.addMirror(*src, "", body.intervalSeconds, body.releasesBackup,
                         s.store.Shared() ? &pathsHere : nullptr);
    if (!m.ok()) {
      bool dup = m.status().code() == core::Code::kAlreadyExists;
      skipped.push_back({src->sourceURL, dup ? "already mirrored" : m.status().message()});
      continue;
    }
    mirrored.insert(src->sourceURL);
    created.push_back(std::move(m).value());
  }

  core::Logf("ferncot: import {}: {} created, {} skipped", (*account)->Login, created.size(),
             skipped.size());
  writeJSON(resp, 200, [&](core::JsonWriter& w) {
    // The same form as a single creation answers: new mirrors have no history.
    w.BeginObject().Key("created").BeginArray();
    for (const auto& m : created) WriteJSON(w, MirrorView{&m, 0});
    w.EndArray();
    w.Key("skipped").BeginArray();
    for (const auto& k : skipped) {
      w.BeginObject().Field("source_url", k.sourceURL).Field("reason", k.reason).EndObject();
    }
    w.EndArray().EndObject();
  });
}

}  // namespace

void Server::importAccount(const Request& req, Response& resp) const {
  ImportReq body;
  if (!decode(req, importFields(), body).ok()) return fail(resp, 400, "invalid json");
  auto login = parseAccountURL(body.sourceURL);
  if (!login.ok()) return fail(resp, 400, login.status().message());
  if (github == nullptr) return fail(resp, 500, "imports need a GitHub client");

  std::shared_ptr<Reply> later = resp.Defer();
  if (!later) return runImport(*this, core::Context::Background(), *login, body, resp);
  try {
    std::thread([this, later, login = std::move(login).value(), body = std::move(body)] {
      Response out;
      runImport(*this, later->context(), login, body, out);
      later->Send(std::move(out));
    }).detach();
  } catch (const std::system_error& e) {
    Response out;
    fail(out, 500, std::string("start import: ") + e.what());
    later->Send(std::move(out));
  }
}

}  // namespace api
