// What metrics cost the request path and a scrape.
//
//   bench_metrics [mirrors=5000] [rounds=5]
//
// Times, as the median of the rounds:
//   - a counter increment, from one thread and from 4 threads on one series
//     (the health route under load) and on a series each;
//   - a route's Observe (status-class counter plus duration histogram), from
//     one thread and from 4 threads on one route;
//   - a render of the service's registry with 25 routes and the per-mirror
//     series of `mirrors` mirrors, read from memory as a store would give them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "metrics/service.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Nanoseconds per operation of body(thread, iterations) run on `threads`
// threads at once, as the median over rounds.
double perOp(int threads, int64_t iterations, int rounds,
             const std::function<void(int, int64_t)>& body) {
  std::vector<double> ns;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t) ts.emplace_back(body, t, iterations);
    for (auto& t : ts) t.join();
    double elapsed = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    ns.push_back(elapsed / static_cast<double>(iterations));  // per operation of one thread
  }
  return median(ns);
}

}  // namespace

int main(int argc, char** argv) {
  const int mirrors = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  constexpr int64_t kOps = 20'000'000;

  metrics::Registry reg;
  auto service = metrics::ServiceMetrics::Create(reg);
  if (!service.ok()) {
    std::fprintf(stderr, "%s\n", service.status().message().c_str());
    return 1;
  }
  auto family = reg.AddCounter("bench_total", "h", {"k"});
  std::vector<metrics::Counter*> own;
  for (int t = 0; t < 4; ++t) own.push_back(*(*family)->WithLabels({std::to_string(t)}));
  metrics::Counter* shared = own[0];

  std::vector<metrics::RouteMetrics> routes;
  for (int i = 0; i < 25; ++i)
    routes.push_back(*(*service)->ForRoute("/api/v1/route" + std::to_string(i)));

  std::printf("counter Inc, 1 thread:              %6.2f ns\n",
              perOp(1, kOps, rounds, [&](int, int64_t n) {
                for (int64_t i = 0; i < n; ++i) shared->Inc();
              }));
  std::printf("counter Inc, 4 threads, one series: %6.2f ns per thread-op\n",
              perOp(4, kOps / 4, rounds, [&](int, int64_t n) {
                for (int64_t i = 0; i < n; ++i) shared->Inc();
              }));
  std::printf("counter Inc, 4 threads, own series: %6.2f ns per thread-op\n",
              perOp(4, kOps / 4, rounds, [&](int t, int64_t n) {
                metrics::Counter* c = own[t];
                for (int64_t i = 0; i < n; ++i) c->Inc();
              }));
  std::printf("route Observe, 1 thread:            %6.2f ns\n",
              perOp(1, kOps / 4, rounds, [&](int, int64_t n) {
                for (int64_t i = 0; i < n; ++i) routes[0].Observe(200, 0.0001 * (i & 63));
              }));
  std::printf("route Observe, 4 threads, one route:%6.2f ns per thread-op\n",
              perOp(4, kOps / 16, rounds, [&](int, int64_t n) {
                for (int64_t i = 0; i < n; ++i) routes[0].Observe(200, 0.0001 * (i & 63));
              }));

  std::vector<metrics::MirrorStatus> list;
  for (int i = 1; i <= mirrors; ++i) {
    metrics::MirrorStatus m;
    m.id = i;
    m.name = "owner-" + std::to_string(i % 97) + "-repository-" + std::to_string(i);
    m.state = i % 10 == 0 ? metrics::MirrorState::kFailing : metrics::MirrorState::kOk;
    if (i % 10 != 0) m.lastSuccess = 1700000000.0 + i;
    m.refs = 100 + i % 1000;
    list.push_back(std::move(m));
  }
  reg.AddCollector(metrics::MirrorCollector([&list] { return core::Result(list); }));

  std::vector<double> ms;
  size_t bytes = 0;
  for (int r = 0; r < std::max(rounds, 1) * 4; ++r) {
    auto start = Clock::now();
    auto text = reg.Render();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!text.ok()) {
      std::fprintf(stderr, "%s\n", text.status().message().c_str());
      return 1;
    }
    bytes = text->size();
  }
  std::printf("render, %d mirrors, 25 routes:     %6.2f ms (%zu bytes)\n", mirrors, median(ms),
              bytes);
  return 0;
}
