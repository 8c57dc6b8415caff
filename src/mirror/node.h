// mirror::Node: this service process among the nodes that share one
// database (PostgreSQL). It registers under its name with a heartbeat every
// few seconds; a node whose heartbeat is older than the live bound counts as
// gone. Each node's scheduler offers the due mirrors that the node owns by
// rendezvous hashing of the mirror id over the live nodes' names (Owner), so
// a mirror stays on one node, and its bare repository on that node's disk,
// for as long as the set of live nodes stays the same: a full fetch happens
// only when nodes come or go. Ownership only keeps mirrors in place; the
// leases (mirror/leases.h) are what keep two nodes from running a mirror at
// the same time.
//
// Join registers before the scheduler's first tick; Leave (or the
// destructor) stops the heartbeat and removes the registration. The live
// set is the one the latest heartbeat read.
//
// All methods are safe to call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "store/records.h"

namespace store {
class Store;
}

namespace mirror {

struct NodeOptions {
  std::string name;  // FERNCOT_NODE_NAME
  std::chrono::milliseconds beatEvery = std::chrono::seconds(5);
  // A node whose heartbeat is older than this counts as gone.
  int64_t liveSeconds = 20;
};

class Node {
 public:
  Node(store::Store& store, NodeOptions opts);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Registers (the first heartbeat) and reads the live nodes, then beats on
  // a thread of its own. The first heartbeat's error, when it fails.
  core::Status Join();
  // Stops beating and removes the registration; once only.
  void Leave();

  const store::NodeID& id() const { return id_; }
  const std::string& name() const { return id_.Name; }
  int64_t liveSeconds() const { return opts_.liveSeconds; }

  // The live nodes' names as the latest heartbeat read them, this node's
  // among them, in order.
  std::vector<std::string> Live() const;
  bool Owns(int64_t mirrorID, const std::vector<std::string>& live) const;

 private:
  void beat(bool first);
  void loop(const core::Context& ctx);

  store::Store& store_;
  const NodeOptions opts_;
  const store::NodeID id_;

  mutable std::mutex mu_;
  std::vector<std::string> live_;  // guarded by mu_
  bool failing_ = false;           // guarded by mu_: the last heartbeat failed

  core::Canceler stop_;
  std::thread beating_;
  std::once_flag left_;
};

// The node, of nodes, that owns the mirror: the one with the highest weight
// for the pair (rendezvous hashing), so that a node's going moves only its
// own mirrors and a node's coming takes an even share from each. Empty when
// nodes is.
std::string Owner(int64_t mirrorID, const std::vector<std::string>& nodes);

}  // namespace mirror
