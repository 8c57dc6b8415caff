// The heartbeat workload shared by the direct benchmark and (through
// heartbeat.lua, which builds the same bodies) the wrk run: 200 devices, each
// reporting 20 of 400 repositories, neighbours overlapping, so projects have
// several bindings as on a real team.
#pragma once

#include <string>

namespace bench {

inline constexpr int kDevices = 200;
inline constexpr int kProjectsPerDevice = 20;
inline constexpr int kRepos = 400;

inline int repoOf(int device, int j) { return (device * 7 + j) % kRepos; }
inline std::string deviceID(int device) { return "dev-" + std::to_string(device); }
// The address as a device reports it, and the key it normalises to.
inline std::string remote(int repo) {
  return "git@code.example:team/repo-" + std::to_string(repo) + ".git";
}
inline std::string key(int repo) {
  return "https://code.example/team/repo-" + std::to_string(repo);
}

}  // namespace bench
