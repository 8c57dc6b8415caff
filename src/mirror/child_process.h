// runChild: the runner's side of one git command. It starts the program
// under a shim (shim.h), through the spawner (spawner.h) or, without one,
// by forking the shim itself; feeds it its input (an anonymous file, so an
// input of any size needs no writer beside the program) or an empty
// standard input; collects
// standard output and standard error; and holds the shim's lifeline until
// the program is over or the context ends. When the context ends, letting
// go of the lifeline makes the shim kill the program's whole group.
//
// After the program has exited, or the context has ended, the runner waits
// at most streamWait for the output streams to close (a transport the
// program started may hold them open), then closes them itself and lets go
// of the lifeline, which ends whatever is left.
//
// Safe to call from any thread; every call has its own pipes and shim.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "core/context.h"

namespace mirror {

struct ChildCommand {
  std::string path;               // the program, an absolute path
  std::vector<std::string> args;  // argv, argv[0] included
  std::vector<std::string> env;   // "NAME=value", the whole environment
  std::string input;              // standard input; empty: /dev/null
  std::chrono::milliseconds streamWait = std::chrono::seconds(10);
};

struct ChildResult {
  // False: the program could not be started; failure is the errno text.
  bool started = true;
  // Exited with status 0 and closed its streams in time.
  bool succeeded = false;
  std::string out, err;
  // When it did not succeed: "exit status 3", "signal: killed",
  // "exec: WaitDelay expired before I/O complete", ...
  std::string failure;
};

ChildResult runChild(const core::Context& ctx, ChildCommand cmd);

}  // namespace mirror
