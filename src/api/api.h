// The JSON API under /api/v1/ and the console at "/": the handler object
// Server, its route table, the token check and the helpers every endpoint
// uses (writeJSON, errObj, decode in api/decode.h, parseID).
//
// Every field of a Server is set once by its constructor and only read
// after, so the handlers run concurrently without locking; the store and the
// engine are safe for concurrent use themselves.
//
// Contract for endpoint handlers (mirrors.cpp, history.cpp, imports.cpp,
// projects.cpp, webhooks.cpp):
//   - a handler fills in the Response; it never throws;
//   - JSON answers go through writeJSON (Content-Type, compact JSON of the
//     wire form, exactly one "\n"); errors as writeJSON(resp, code,
//     errObj("message"));
//   - the body is read with decode (api/decode.h); a failure is answered
//     400 errObj("invalid json");
//   - path parameters: req.PathValue("device"), or parseID(req) for {id}
//     (a failure is answered 400 errObj("invalid id"));
//   - query parameters: req.Query("archived") gives the first value;
//   - the one answer without a body (204) sets resp.status only;
//   - a handler that waits on another service (GitHub) for seconds answers
//     through resp.Defer() from a thread of its own (server/message.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "api/decode.h"
#include "api/mirror_list.h"
#include "api/source.h"
#include "api/source_index.h"
#include "api/wire.h"
#include "core/json_writer.h"
#include "core/status.h"
#include "server/message.h"
#include "server/router.h"
#include "webhook/delivery.h"
#include "webhook/replay.h"

namespace store {
class Store;
}
namespace mirror {
class Engine;
}
namespace github {
class Client;
}
namespace metrics {
class ServiceMetrics;
}

namespace api {

// The transport's names, as the endpoints and the entry point use them.
using server::Handler;
using server::Headers;
using server::NewRequest;
using server::PlainError;
using server::Reply;
using server::Request;
using server::Response;
using server::Router;

// A read-only file tree: file name (no leading "/") to contents.
using WebFiles = std::map<std::string, std::string, std::less<>>;

// What the optional parts of the service work with, beyond what every
// service has.
struct Options {
  const github::Client* github = nullptr;      // account imports; none: they answer 500
  std::string webhookSecret;                   // empty: the webhook routes answer 404
  metrics::ServiceMetrics* metrics = nullptr;  // none: nothing counted, /metrics 404
};

class Server {
 public:
  Server(store::Store& store, mirror::Engine& engine, std::string authToken,
         std::chrono::nanoseconds defaultInterval, WebFiles web, Options opts = {});

  store::Store& store;
  mirror::Engine& engine;
  const std::string authToken;
  const std::chrono::nanoseconds defaultInterval;
  const WebFiles web;
  // What imports list accounts with; none: imports answer 500.
  const github::Client* const github;
  // Where heartbeats are counted and what /metrics renders; none: nothing
  // is counted and /metrics answers 404.
  metrics::ServiceMetrics* const serviceMetrics;
  // The one member that changes: listMirrors' rendered body, kept while the
  // store's mirrors are unchanged.
  mutable MirrorList mirrorList;
  // The shared secret of the webhook senders; empty turns the webhook
  // routes off. Never logged nor stored.
  const std::string webhookSecret;
  // Kept by the webhook endpoints: the deliveries of the last hour, and
  // the enabled mirrors by source.
  mutable webhook::ReplayCache deliveries;
  mutable SourceIndex sources;

  // next behind the token check with this server's token.
  Handler auth(Handler next) const;

  // The handlers of the route table. Call them through the router (New),
  // which sets the path parameters and the token check.
  void health(const Request& req, Response& resp) const;
  void staticFiles(const Request& req, Response& resp) const;
  void scrape(const Request& req, Response& resp) const;  // api/metrics.cpp

  void listMirrors(const Request& req, Response& resp) const;
  void createMirror(const Request& req, Response& resp) const;
  void updateMirror(const Request& req, Response& resp) const;
  void deleteMirror(const Request& req, Response& resp) const;
  void syncMirror(const Request& req, Response& resp) const;
  void listAssets(const Request& req, Response& resp) const;
  void listHistory(const Request& req, Response& resp) const;
  void listEvents(const Request& req, Response& resp) const;
  void importAccount(const Request& req, Response& resp) const;

  // A new mirror of src as POST /api/v1/mirrors makes it: the interval
  // rules (0 or less: the default), a free name (name, else the
  // repository's) and bare-repository path, due at once. The record as the
  // store completed it, or the store's error. On a shared database the
  // new path is compared with every mirror's place on this node: a caller
  // that creates many may pass those places (localPathsHere) once, and
  // each new mirror's path is added to them.
  core::Result<store::Mirror> addMirror(const Source& src, std::string_view name,
                                        int64_t intervalSeconds, bool releasesBackup,
                                        std::vector<std::string>* pathsHere = nullptr) const;
  // Where the mirrors' bare repositories lie on this node.
  std::vector<std::string> localPathsHere(const std::vector<store::Mirror>& mirrors) const;

  void heartbeat(const Request& req, Response& resp) const;
  void overview(const Request& req, Response& resp) const;
  void listProjects(const Request& req, Response& resp) const;
  void createProject(const Request& req, Response& resp) const;
  void updateProject(const Request& req, Response& resp) const;
  void unbindProject(const Request& req, Response& resp) const;

  void githubWebhook(const Request& req, Response& resp) const;
  void giteaWebhook(const Request& req, Response& resp) const;
  void gitlabWebhook(const Request& req, Response& resp) const;
  // A delivery of sender (webhooks.cpp).
  void serveWebhook(webhook::Sender sender, const Request& req, Response& resp) const;
};

// One row of the route table.
struct RouteEntry {
  std::string_view pattern;  // "METHOD /path", or "/path" for every method
  void (Server::*handler)(const Request&, Response&) const;
  bool token;  // behind the token check
};

// The route table in the order of registration.
const std::vector<RouteEntry>& routeTable();

// A router with every row of the route table, the handler of each row made
// by handlerOf and wrapped by the token check with authToken where the row
// says so. With serviceMetrics, each row's requests (refused ones included)
// are counted under the row's pattern ("GET /api/v1/health") by status
// class, with the time spent in the handler. New uses it with the server's
// handlers; tests with their own.
Router routes(const std::function<Handler(const RouteEntry&)>& handlerOf,
              const std::string& authToken, metrics::ServiceMetrics* serviceMetrics = nullptr);

// The HTTP handler of the whole service. It owns its Server; store, engine
// and serviceMetrics must outlive it. With serviceMetrics, requests are
// counted per route, and those no route takes (the router's own 404, 405
// and redirects) under the route "other"; heartbeats are counted, and
// GET /metrics renders serviceMetrics' registry. Never fails.
Handler New(store::Store& store, mirror::Engine& engine, std::string authToken,
            std::chrono::nanoseconds defaultInterval, WebFiles web, Options opts = {});

// The token check: runs next when the first "Authorization" header is
// exactly "Bearer " + authToken (compared in constant time), else answers
// 401 {"error":"unauthorized"}. An empty authToken refuses everything.
Handler auth(std::string authToken, Handler next);

// 200 {"ok":true,"time":"<now, UTC, RFC 3339 with fraction>"}.
void health(const Request& req, Response& resp);

// The file tree as static files: "/" gives index.html, a path ending in
// "/index.html" is redirected to "./", other names are served when present;
// everything else is the plain-text 404.
void serveStatic(const WebFiles& web, const Request& req, Response& resp);

// The error body {"error":message}.
struct ErrorBody {
  std::string error;
};
ErrorBody errObj(std::string message);
void WriteJSON(core::JsonWriter& w, const ErrorBody& e);

// Writes a JSON answer: status, "Content-Type: application/json;
// charset=utf-8" and the value as compact JSON plus one "\n". The value is
// anything with a WriteJSON(core::JsonWriter&, const T&) overload (the
// records' wire forms of api/wire.h, lists of them, ErrorBody), or a
// callable taking core::JsonWriter& that writes one value. Literal objects
// write their keys in sorted order, {"archived":..,"ok":true}: the API's
// clients have always received map-like answers that way.
template <typename T>
void writeJSON(Response& resp, int status, const T& value) {
  resp.status = status;
  resp.Set("Content-Type", "application/json; charset=utf-8");
  core::JsonWriter w;
  if constexpr (std::is_invocable_v<const T&, core::JsonWriter&>) {
    value(w);
  } else {
    WriteJSON(w, value);
  }
  resp.body = w.Take();
  resp.body += '\n';
}

// writeJSON(resp, status, errObj(message)).
void fail(Response& resp, int status, std::string message);

// The answers a handler gives for the store failures it expects.
struct StoreAnswers {
  std::string notFound = {};       // 404 with this text for a missing row, when set
  std::string alreadyExists = {};  // 409 with this text for a duplicate key, when set
};

// Answers a failed store call. The one place where store errors become HTTP
// statuses, decided by the error's code: a missing row or a duplicate key
// gets the caller's answer for it, when it has one; every other failure is
// 500 with the store's own text.
void failStore(Response& resp, const core::Status& st, const StoreAnswers& answers = {});

// The path parameter "id" as a signed 64-bit integer (optional sign, decimal
// digits); otherwise the error "invalid id".
core::Result<int64_t> parseID(const Request& req);

// The mirror named by the {id} segment; false when an answer has been
// written (400 "invalid id", 404 "mirror not found", 500 when the store
// fails).
bool loadMirror(const Server& s, const Request& req, Response& resp, store::Mirror& out);

// 200 {"<key>":[...]}, the form of every listing.
template <typename T>
void writeList(Response& resp, const char* key, const std::vector<T>& list) {
  writeJSON(resp, 200, [&](core::JsonWriter& w) {
    w.BeginObject().Key(key);
    WriteJSON(w, list);
    w.EndObject();
  });
}

}  // namespace api
