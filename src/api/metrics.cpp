/*
 * Renders a metrics registry as text for two entry points, the API server's own route and a
 * standalone handler, which both end in serveMetrics. MirrorStatuses is the store side: it turns
 * the mirror rows into plain status values.
 */
#include "api/metrics.h"

#include <cassert>
#include <memory>
#include <string>

#include "api/api.h"
#include "metrics/exposition.h"
#include "server/router.h"
#include "store/store.h"

namespace api {

void serveMetrics(const metrics::Registry& registry, Response& resp) {
  // Rendered before the response is touched, so a failure can still answer a plain 500.
  auto text = registry.Render();
  if (!text.ok()) return fail(resp, 500, text.status().message());
  resp.status = 200;
  resp.Set("Content-Type", std::string(metrics::kContentType));
  resp.body = std::move(*text);
}

void Server::scrape(const Request&, Response& resp) const {
  if (serviceMetrics == nullptr) return PlainError(resp, 404, "404 page not found");
  serveMetrics(serviceMetrics->registry(), resp);
}

Handler MetricsOnly(const metrics::Registry& registry) {
  // Shared with the returned lambda, so the router lives as long as the handler or a copy of it.
  auto router = std::make_shared<Router>();
  core::Status st = router->Handle(
      "GET /metrics", [&registry](Request&, Response& resp) { serveMetrics(registry, resp); });
  assert(st.ok() && "a fixed, valid pattern");
  (void)st;
  return [router](Request& req, Response& resp) { router->ServeHTTP(req, resp); };
}

core::Result<std::vector<metrics::MirrorStatus>> MirrorStatuses(store::Store& store) {
  auto mirrors = store.ListMirrors();
  if (!mirrors.ok()) return mirrors.status();
  std::vector<metrics::MirrorStatus> out;
  out.reserve(mirrors->size());
  for (auto& m : *mirrors) {
    metrics::MirrorStatus s;
    s.id = m.ID;
    s.name = std::move(m.Name);
    s.state = !m.Enabled             ? metrics::MirrorState::kDisabled
              : !m.LastError.empty() ? metrics::MirrorState::kFailing
                                     : metrics::MirrorState::kOk;
    // Seconds with a fraction: sec 100 and nsec 500000000 give 100.5. Without a recorded success,
    // lastSuccess keeps its initial value.
    if (m.LastOKAt) s.lastSuccess = static_cast<double>(m.LastOKAt->sec) + m.LastOKAt->nsec / 1e9;
    s.refs = m.LastRefCount;
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace api
