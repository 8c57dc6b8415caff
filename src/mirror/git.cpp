#include "mirror/git.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <unordered_map>

#include "core/base64.h"
#include "core/text.h"
#include "mirror/child_process.h"
#include "mirror/spawner.h"

extern char** environ;

namespace mirror {
namespace {

// Appended to the service's environment for every command, in this order.
// GIT_ALLOW_PROTOCOL limits git to the transports a source may name, so no
// source text can reach ext:: or another transport that runs commands.
constexpr std::array<std::string_view, 4> kFixedEnv = {
    "GIT_TERMINAL_PROMPT=0", "GIT_LFS_SKIP_SMUDGE=1", "GIT_HTTP_VERSION=HTTP/1.1",
    "GIT_ALLOW_PROTOCOL=file:http:https"};

// The first executable "git" on the service's search path; absolute
// directories only, so nothing is picked up from the working directory.
std::optional<std::string> lookPath() {
  const char* p = ::getenv("PATH");
  if (p == nullptr) return std::nullopt;
  std::string_view rest(p);
  while (true) {
    size_t colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    if (!dir.empty() && dir.front() == '/') {
      std::string cand(dir);
      cand += "/git";
      struct stat st;
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
        return cand;
      }
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// The service's environment, then the additions; a later entry of the same
// name replaces an earlier one (execve would let the first one win).
std::vector<std::string> childEnv(const GitOptions& opts, const GitEnv& extra) {
  std::vector<std::string> all;
  for (char** e = environ; e != nullptr && *e != nullptr; e++) all.emplace_back(*e);
  for (auto e : kFixedEnv) all.emplace_back(e);
  if (!opts.httpProxy.empty()) {
    all.push_back("HTTPS_PROXY=" + opts.httpProxy);
    all.push_back("HTTP_PROXY=" + opts.httpProxy);
    // git and curl prefer the lower-case forms, and read only http_proxy
    // for http URLs: without these an inherited value would win.
    all.push_back("https_proxy=" + opts.httpProxy);
    all.push_back("http_proxy=" + opts.httpProxy);
  }
  for (const auto& e : extra) all.push_back(e);

  std::unordered_map<std::string_view, size_t> last;
  for (size_t i = 0; i < all.size(); i++) {
    std::string_view s = all[i];
    last[s.substr(0, s.find('='))] = i;
  }
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < all.size(); i++) {
    std::string_view s = all[i];
    if (last[s.substr(0, s.find('='))] == i) out.push_back(std::move(all[i]));
  }
  return out;
}

core::Status gitError(std::string_view stderrText, const std::string& description) {
  std::string_view t = core::TrimSpace(stderrText);
  return core::Status::Error("git: " + (t.empty() ? description : std::string(t)));
}

}  // namespace

core::Result<GitStreams> runGitStreams(const core::Context& ctx, const GitOptions& opts,
                                       const std::vector<std::string>& args, const GitEnv& extraEnv,
                                       std::string input) {
  if (ctx.Done()) {
    core::Status e = ctx.Err();
    return core::Status::Error("git: " + e.message(), e.code());
  }
  std::optional<std::string> path = lookPath();
  if (!path) return core::Status::Error("git: exec: \"git\": executable file not found in $PATH");

  ChildCommand cmd;
  cmd.path = *path;
  cmd.args.reserve(args.size() + 1);
  cmd.args.emplace_back("git");
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = childEnv(opts, extraEnv);
  cmd.streamWait = opts.streamWait;
  cmd.input = std::move(input);
  ChildResult r = runChild(ctx, std::move(cmd));
  if (!r.started) return core::Status::Error("git: fork/exec " + *path + ": " + r.failure);
  if (!r.succeeded) return gitError(r.err, r.failure);
  return GitStreams{std::move(r.out), std::move(r.err)};
}

core::Result<std::string> runGitOutput(const core::Context& ctx, const GitOptions& opts,
                                       const std::vector<std::string>& args, const GitEnv& extraEnv,
                                       std::string input) {
  auto r = runGitStreams(ctx, opts, args, extraEnv, std::move(input));
  if (!r.ok()) return r.status();
  return std::move(r->out);
}

core::Status runGit(const core::Context& ctx, const GitOptions& opts,
                    const std::vector<std::string>& args, const GitEnv& extraEnv,
                    std::string input) {
  return runGitOutput(ctx, opts, args, extraEnv, std::move(input)).status();
}

void startGitSpawner() { Spawner::Get(); }

bool transientGitError(std::string_view text) {
  static constexpr std::array<std::string_view, 17> kTransient = {
      "curl 92",
      "curl 18",
      "curl 55",
      "curl 56",
      "RPC failed",
      "early EOF",
      "unexpected disconnect",
      "invalid index-pack output",
      "Connection reset",
      "timed out",
      "TLS connection",
      "server certificate",
      "502 Bad Gateway",
      "503 Service Unavailable",
      "504 Gateway",
      "Could not resolve host",
      "Failed to connect",
  };
  for (auto s : kTransient) {
    if (text.find(s) != std::string_view::npos) return true;
  }
  return false;
}

GitEnv authHeaderEnv(std::string_view url, std::string_view user, std::string_view password) {
  std::string cred(user);
  cred += ':';
  cred += password;
  return {
      "GIT_CONFIG_COUNT=1",
      "GIT_CONFIG_KEY_0=http." + std::string(url) + ".extraHeader",
      "GIT_CONFIG_VALUE_0=Authorization: Basic " + core::EncodeBase64(cred),
  };
}

}  // namespace mirror
