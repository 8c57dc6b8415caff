// The spawner: a small helper process that forks the shims (shim.h), and
// the service's end of it.
//
// Forking the service itself for every git command would copy its page
// tables and make every page the service then writes a copy-on-write fault
// for as long as the shim lives; the idle spawner, forked once while the
// service is still small, costs nearly nothing to fork. It ends when the
// service does (its socket closes); should it be gone, Spawn says so and
// the runner forks the shim itself.
//
// A request is one SOCK_SEQPACKET message: the counts of arguments and
// environment entries, then the program's path, the arguments and the
// entries, each NUL-terminated; with it travel the shim's descriptors. The
// spawner process runs only async-signal-safe code on buffers allocated
// before its fork.
//
// The one Spawner of the process is made on first use and kept for the
// life of the process; Spawn may be called from any thread.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "mirror/fd.h"
#include "mirror/shim.h"

namespace mirror {

class Spawner {
 public:
  static Spawner& Get();

  // Hands one command to the spawner, which starts a shim on fds. False
  // when there is no spawner (it could not be started or has died) or the
  // request does not fit; the caller then forks its own shim.
  bool Spawn(const std::string& path, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const int fds[kShimFds]);

 private:
  Spawner();

  std::mutex mu_;
  Fd sock_;  // guarded by mu_
  pid_t pid_ = -1;
};

}  // namespace mirror
