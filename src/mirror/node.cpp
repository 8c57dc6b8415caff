#include "mirror/node.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <random>

#include "core/log.h"
#include "core/text.h"
#include "store/store.h"

namespace mirror {
namespace {

// What tells this start of the node from every other: random, so that two
// starts never share it whatever the clocks say.
std::string newInstance() {
  std::random_device rd;
  const uint64_t hi = rd(), lo = rd();
  return fmt::format("{:08x}{:08x}", hi & 0xffffffffu, lo & 0xffffffffu);
}

uint64_t mix(uint64_t x) {
  // splitmix64's finaliser: every input bit reaches every output bit.
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

uint64_t nameHash(std::string_view s) {
  uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a
  for (unsigned char c : s) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

}  // namespace

std::string Owner(int64_t mirrorID, const std::vector<std::string>& nodes) {
  const uint64_t m = mix(static_cast<uint64_t>(mirrorID));
  const std::string* best = nullptr;
  uint64_t bestWeight = 0;
  for (const auto& n : nodes) {
    const uint64_t w = mix(nameHash(n) ^ m);
    if (!best || w > bestWeight || (w == bestWeight && n < *best)) {
      best = &n;
      bestWeight = w;
    }
  }
  return best ? *best : std::string();
}

Node::Node(store::Store& store, NodeOptions opts)
    : store_(store), opts_(std::move(opts)), id_{opts_.name, newInstance()} {
  live_ = {id_.Name};
}

Node::~Node() { Leave(); }

core::Status Node::Join() {
  // A live node of the same name is another process (or one that died a
  // moment ago): each start holds leases of its own, so that is safe, but
  // the mirrors of the name are then run by whichever beat last.
  if (auto others = store_.LiveNodes(opts_.liveSeconds); others.ok()) {
    for (const auto& n : *others) {
      if (n.Name == id_.Name && n.Instance != id_.Instance) {
        core::Logf("ferncot: node name {} was live a moment ago (started {}); taking it over",
                   core::Quote(id_.Name), store::fmtTS(n.StartedAt));
      }
    }
  }
  if (auto st = store_.BeatNode(id_); !st.ok()) return st;
  beat(true);
  auto [ctx, cancel] = core::Context::WithCancel(core::Context::Background());
  stop_ = std::move(cancel);
  beating_ = std::thread([this, ctx = ctx] { loop(ctx); });
  return core::OkStatus();
}

void Node::Leave() {
  std::call_once(left_, [&] {
    stop_();
    if (!beating_.joinable()) return;
    beating_.join();
    if (auto st = store_.RemoveNode(id_); !st.ok()) {
      core::Logf("ferncot: node {} leave: {}", id_.Name, st.message());
    }
  });
}

std::vector<std::string> Node::Live() const {
  std::lock_guard lk(mu_);
  return live_;
}

bool Node::Owns(int64_t mirrorID, const std::vector<std::string>& live) const {
  return Owner(mirrorID, live) == id_.Name;
}

void Node::loop(const core::Context& ctx) {
  while (ctx.SleepFor(opts_.beatEvery)) beat(false);
}

// One heartbeat and a fresh read of the live nodes. Failures are logged
// when they begin and when they end, not at every beat.
void Node::beat(bool first) {
  core::Status st = first ? core::OkStatus() : store_.BeatNode(id_);
  std::optional<core::Result<std::vector<store::Node>>> live;
  if (st.ok()) {
    live.emplace(store_.LiveNodes(opts_.liveSeconds));
    st = live->status();
  }
  std::lock_guard lk(mu_);
  if (!st.ok()) {
    if (!failing_) core::Logf("ferncot: node {} heartbeat: {}", id_.Name, st.message());
    failing_ = true;
    return;
  }
  if (failing_) core::Logf("ferncot: node {} heartbeat works again", id_.Name);
  failing_ = false;
  std::vector<std::string> names;
  for (const auto& n : **live) names.push_back(n.Name);
  if (std::find(names.begin(), names.end(), id_.Name) == names.end()) names.push_back(id_.Name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  live_ = std::move(names);
}

}  // namespace mirror
