// What the benchmark drivers share: wall times in seconds, medians, this
// process's memory figures, and the command line of the transfer
// benchmarks (--size MiB, --rounds N, --dir DIR).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace bench {

inline double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// A field of /proc/self/status in kB ("VmRSS:", "VmHWM:"), or -1.
inline long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return -1;
}

struct TransferOptions {
  int64_t sizeMiB = 1024;
  int rounds = 3;
  std::string dir;  // default $TMPDIR, else /tmp
};

// The options from argv[1...]; none when they are not understood (after a
// usage line naming program on stderr).
inline std::optional<TransferOptions> parseTransferOptions(int argc, char** argv,
                                                           const char* program) {
  TransferOptions o;
  const char* tmp = std::getenv("TMPDIR");
  o.dir = tmp && *tmp ? tmp : "/tmp";
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--size" && i + 1 < argc) {
      o.sizeMiB = std::atoll(argv[++i]);
    } else if (a == "--rounds" && i + 1 < argc) {
      o.rounds = std::atoi(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      o.dir = argv[++i];
    } else {
      ok = false;
    }
  }
  if (!ok || o.sizeMiB <= 0 || o.rounds <= 0) {
    std::cerr << "usage: " << program << " [--size MiB] [--rounds N] [--dir DIR]\n";
    return std::nullopt;
  }
  return o;
}

}  // namespace bench
