// The metrics endpoint: GET /metrics in Prometheus' text format, the
// per-mirror series read from the store at each scrape, and the handler of
// the metrics-only listener (FERNCOT_METRICS_ADDR), which serves nothing but
// /metrics and asks for no token.
//
// Requests are counted per route by the route table (api.cpp); what is
// counted and rendered lives in metrics::ServiceMetrics. Everything here is
// safe from any thread.
#pragma once

#include <vector>

#include "core/status.h"
#include "metrics/registry.h"
#include "metrics/service.h"
#include "server/message.h"

namespace store {
class Store;
}

namespace api {

// Answers a scrape: 200 with the rendered registry, or 500 with the error
// body when a collector fails (a store that cannot be read).
void serveMetrics(const metrics::Registry& registry, server::Response& resp);

// The handler of the metrics-only listener: GET (and HEAD) /metrics without
// a token; every other path is the router's 404, other methods its 405.
// registry must outlive it.
server::Handler MetricsOnly(const metrics::Registry& registry);

// What a scrape shows of each mirror, read now: by id; disabled before
// failing (a non-empty last error), ok otherwise.
core::Result<std::vector<metrics::MirrorStatus>> MirrorStatuses(store::Store& store);

}  // namespace api
