/*
 * Runs git on the bare repositories of the mirrors: creates and configures them, fetches from the
 * source, pushes to Gitea and keeps HEAD, locks and object storage in order. ensureRepo has to
 * come before the other git steps, since it creates the repository. After a fetch, listRefs
 * supplies the names that repairHead checks HEAD against, and push hands the resulting branch to
 * Gitea as the default. The methods share the options and the redactor set at construction. Tokens
 * go to git through a GitEnv, while the arguments carry the URL without them.
 */
#include "mirror/repo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "core/log.h"
#include "core/text.h"
#include "gitea/client.h"
#include "github/client.h"
#include "mirror/history.h"

namespace mirror {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// The branch a bare repository's HEAD file names ("refs/heads/x"), or empty.
// HEAD of a bare repository is always a plain file, so this costs no
// command on the common path.
std::string headRef(const std::string& p) {
  // A HEAD that cannot be read gives an empty name, which repairHead treats like one that names a
  // missing branch.
  int fd = ::open((p + "/HEAD").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return "";
  std::string_view v(buf, static_cast<size_t>(n));
  v = core::TrimSpace(v.substr(0, v.find('\n')));
  constexpr std::string_view kRef = "ref: ";
  // A detached HEAD holds a bare object id and counts as naming no branch.
  if (v.substr(0, kRef.size()) != kRef) return "";
  v.remove_prefix(kRef.size());
  return std::string(core::TrimSpace(v));
}

// Whether `git gc --auto` would find work at git's default limits: more
// than 6700 loose objects (estimated, as git does, from the directory
// objects/17 holding more than 27) or more than 50 packs without a .keep.
bool maintenanceDue(const std::string& p) {
  std::error_code ec;
  // The limit of 27 is 6700 / 256 = 26.2 rounded up, as objects are spread over 256 directories;
  // the 28th file makes maintenance due.
  int loose = 0;
  for (fs::directory_iterator it(p + "/objects/17", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // A loose object's file name is its id without the two digits of the directory: 40 - 2 or 64 -
    // 2. Temporary files are thereby not counted.
    if ((name.size() == 38 || name.size() == 62) &&
        name.find_first_not_of("0123456789abcdef") == std::string::npos && ++loose > 27) {
      return true;
    }
  }
  int packs = 0;
  const fs::path dir = p + "/objects/pack";
  // The constructor sets ec anew, so a missing objects/17 does not keep the packs from being
  // counted.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path f = it->path();
    if (f.extension() != ".pack") continue;
    fs::path keep = f;
    keep.replace_extension(".keep");
    if (!fs::exists(keep, ec) && ++packs > 50) return true;
  }
  return false;
}

}  // namespace

bool isGitHubSource(const store::Mirror& m) { return m.Host == github::kWebHost; }

// Writes hours, minutes and seconds without leading zero units: 250 ms gives "250ms", 1500 ms
// "1.5s" and 3605000 ms "1h0m5s". Minutes appear whenever hours do, even as 0.
std::string formatDuration(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string sign;
  if (ms < 0) {
    sign = "-";
    ms = -ms;
  }
  if (ms < 1000) return sign + std::to_string(ms) + "ms";
  std::string out = sign;
  int64_t h = ms / 3600000, m = ms / 60000 % 60;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(ms / 1000 % 60);
  if (int64_t frac = ms % 1000; frac != 0) {
    // Adding 1000 keeps the leading zeros: 50 becomes "1050", then "050", and without its trailing
    // zero "05", so 1050 ms reads "1.05s". The loop ends because frac is not 0.
    std::string f = std::to_string(frac + 1000).substr(1);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

// redactor_ reads opts_, not the parameter, which has been moved from by then. This needs opts_ to
// be declared before redactor_ in the class.
Repositories::Repositories(RepoOptions opts)
    : opts_(std::move(opts)), redactor_(opts_.githubToken, opts_.gitea) {}

// Puts the token into the URL only for a GitHub source with https, so that it is not sent over an
// unencrypted connection. The result may hold the token and must pass redact before it is logged
// or stored.
std::string Repositories::fetchURL(const store::Mirror& m) const {
  constexpr std::string_view kHttps = "https://";
  const std::string& u = m.SourceURL;
  if (!opts_.githubToken.empty() && isGitHubSource(m) && u.compare(0, kHttps.size(), kHttps) == 0) {
    return "https://x-access-token:" + opts_.githubToken + "@" + u.substr(kHttps.size());
  }
  return u;
}

// An unchanged fetchURL means that no token applies, which keeps the condition in one place. The
// URL with the token serves for this comparison alone and does not reach git's arguments.
GitEnv Repositories::sourceAuth(const store::Mirror& m) const {
  if (fetchURL(m) == m.SourceURL) return {};
  return authHeaderEnv(m.SourceURL, "x-access-token", opts_.githubToken);
}

// Can be called again on an existing repository: init runs only when HEAD is missing, while the
// settings are written each time, so that a changed source URL takes effect.
core::Status Repositories::ensureRepo(const core::Context& ctx, const store::Mirror& m) const {
  const std::string& p = m.LocalPath;
  if (p.empty()) return core::Errorf("mirror " + std::to_string(m.ID) + " has no local path");
  // git would take such a source for an option.
  if (!m.SourceURL.empty() && m.SourceURL.front() == '-') {
    return core::Errorf("invalid source url " + core::Quote(m.SourceURL));
  }
  struct stat st;
  if (::stat((p + "/HEAD").c_str(), &st) != 0) {
    if (auto s = runGit(ctx, opts_.git, {"init", "--bare", "--", p}); !s) return s;
  }
  if (auto s = runGit(ctx, opts_.git, {"-C", p, "config", "remote.origin.url", m.SourceURL}); !s) {
    return s;
  }
  if (auto s = runGit(ctx, opts_.git,
                      {"-C", p, "config", "remote.origin.fetch", "+refs/heads/*:refs/heads/*"});
      !s) {
    return s;
  }
  // A transfer below 1000 bytes per second for 60 seconds is broken off, so a stalled connection
  // ends in an error instead of holding the run. The post buffer is 500 MiB (500 * 1024 * 1024).
  static const std::pair<const char*, const char*> kHttp[] = {
      {"http.version", "HTTP/1.1"},
      {"http.postBuffer", "524288000"},
      {"http.lowSpeedLimit", "1000"},
      {"http.lowSpeedTime", "60"},
  };
  for (const auto& [key, value] : kHttp) {
    if (auto s = runGit(ctx, opts_.git, {"-C", p, "config", key, value}); !s) return s;
  }
  return core::OkStatus();
}

// Returns what git wrote to its error stream, where fetch prints its report. URL and refspecs are
// given explicitly, so the result does not hang on the stored remote. With both refspecs, pruning
// deletes local branches and tags that the source no longer has, and "+" accepts rewritten
// history.
core::Result<std::string> Repositories::fetch(const core::Context& ctx,
                                              const store::Mirror& m) const {
  // The report's form is fixed here, whatever the user's git configuration
  // says (see FetchReport).
  const std::vector<std::string> args = {"-C",
                                         m.LocalPath,
                                         "-c",
                                         "fetch.output=full",
                                         "fetch",
                                         "--prune",
                                         "--prune-tags",
                                         "--show-forced-updates",
                                         "--no-auto-maintenance",
                                         "--",
                                         m.SourceURL,
                                         "+refs/heads/*:refs/heads/*",
                                         "+refs/tags/*:refs/tags/*"};
  const GitEnv auth = sourceAuth(m);
  core::Status last;
  for (int attempt = 1; attempt <= 3; attempt++) {
    auto r = runGitStreams(ctx, opts_.git, args, auth);
    if (r.ok()) return std::move(r->err);
    last = r.status();
    // Another attempt makes sense only for a transient error while the context still runs; the
    // third failure is final.
    if (ctx.Done() || !transientGitError(last.message()) || attempt == 3) return last;
    // The wait grows with the square of the attempt: one retryUnit after the first failure, four
    // after the second.
    auto wait = opts_.retryUnit * (attempt * attempt);
    core::Logf("ferncot: mirror {}/{} fetch attempt {} failed ({}), retrying in {}", m.Owner,
               m.Repo, attempt, redact(last.message()), formatDuration(wait));
    // When the context ends during the wait, the caller gets git's error from the last attempt.
    if (!ctx.SleepFor(wait)) return last;
  }
  return last;
}

// The look at the directories spares a git process when nothing is due. With autoDetach off, gc
// has finished when this returns, instead of working on in the background beside later git
// commands. A failure is only logged, as the refs do not depend on it.
void Repositories::maintain(const core::Context& ctx, const std::string& p) const {
  if (!maintenanceDue(p)) return;
  if (auto s =
          runGit(ctx, opts_.git, {"-C", p, "-c", "gc.autoDetach=false", "gc", "--auto", "--quiet"});
      !s) {
    core::Logf("ferncot: {}: maintenance: {}", p, redact(s.message()));
  }
}

core::Result<std::vector<std::string>> Repositories::listRefs(const core::Context& ctx,
                                                              const std::string& p) const {
  auto out = runGitOutput(
      ctx, opts_.git, {"-C", p, "for-each-ref", "--format=%(refname)", "refs/heads", "refs/tags"});
  if (!out) return out.status();
  std::vector<std::string> refs;
  std::string_view rest = *out;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    // Without a further newline nl is npos and substr takes the whole rest, so an unterminated
    // last line is kept too.
    std::string_view line = core::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) refs.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return refs;
}

// Counts branches and tags together, as listRefs returns them; an annotated tag counts once.
core::Result<int64_t> Repositories::refCount(const core::Context& ctx, const std::string& p) const {
  auto refs = listRefs(ctx, p);
  if (!refs) return refs.status();
  return static_cast<int64_t>(refs->size());
}

// Gives the short name, such as "main", or empty when HEAD is detached or git fails. The branch
// need not exist, since HEAD may name one without commits.
std::string Repositories::headBranch(const core::Context& ctx, const std::string& p) const {
  auto out = runGitOutput(ctx, opts_.git, {"-C", p, "symbolic-ref", "--short", "HEAD"});
  if (!out) return "";
  return std::string(core::TrimSpace(*out));
}

// refs must hold full names as listRefs returns them, read after the fetch; with an older list
// HEAD could be judged by branches that are gone. Failures are logged and leave HEAD as it was.
void Repositories::repairHead(const core::Context& ctx, const store::Mirror& m,
                              const std::vector<std::string>& refs) const {
  auto has = [&](std::string_view ref) {
    return std::find(refs.begin(), refs.end(), ref) != refs.end();
  };
  std::string head = headRef(m.LocalPath);
  // The common case ends here, without a git process or a request to the source.
  if (!head.empty() && has(head)) return;
  if (std::none_of(refs.begin(), refs.end(),
                   [](const std::string& r) { return r.rfind(kHeadsPrefix, 0) == 0; })) {
    return;  // no branch at all yet: nothing HEAD could name
  }
  auto out = runGitOutput(ctx, opts_.git, {"ls-remote", "--symref", "--", m.SourceURL, "HEAD"},
                          sourceAuth(m));
  if (!out) {
    core::Logf("ferncot: mirror {}/{} default branch: {}", m.Owner, m.Repo,
               redact(out.status().message()));
    return;
  }
  // "ref: refs/heads/main\tHEAD" names the source's default branch.
  std::string target;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    constexpr std::string_view kRef = "ref: ";
    size_t tab = line.find('\t');
    // Skips the line that pairs HEAD with its object id. A source whose HEAD is detached sends no
    // "ref: " line, so target stays empty.
    if (line.rfind(kRef, 0) != 0 || tab == std::string::npos) continue;
    if (core::TrimSpace(std::string_view(line).substr(tab + 1)) != "HEAD") continue;
    // In "ref: refs/heads/main\tHEAD" the tab is at 20, so 20 - 5 = 15 characters from position 5
    // give "refs/heads/main".
    target = line.substr(kRef.size(), tab - kRef.size());
    break;
  }
  // HEAD moves only to a branch that exists locally; an empty target fails the prefix test.
  if (target.rfind(kHeadsPrefix, 0) != 0 || !has(target) || target == head) return;
  if (auto s = runGit(ctx, opts_.git, {"-C", m.LocalPath, "symbolic-ref", "HEAD", target}); !s) {
    core::Logf("ferncot: mirror {}/{} default branch: {}", m.Owner, m.Repo, redact(s.message()));
  }
}

// Needs a Gitea client in the options. The mirror push also deletes refs at Gitea that the local
// repository lacks, so the local refs must be complete before this runs.
core::Status Repositories::push(const core::Context& ctx, const store::Mirror& m) const {
  const gitea::Client& g = *opts_.gitea;
  if (auto s = g.EnsureRepo(ctx, m.Name); !s) return s;
  const std::string url = g.PushURLWithoutCredentials(m.Name);
  if (auto s = runGit(ctx, opts_.git, {"-C", m.LocalPath, "push", "--mirror", "--", url},
                      authHeaderEnv(url, g.user(), g.token()));
      !s) {
    return s;
  }
  // Comes after the push, because the branch has to exist at Gitea before it can be the default.
  // The refs have arrived by then, so a failure here is logged and the push still counts as done.
  if (std::string b = headBranch(ctx, m.LocalPath); !b.empty()) {
    if (auto s = g.SetDefaultBranch(ctx, m.Name, b); !s) {
      core::Logf("ferncot: set default branch {}: {}", m.Name, s.message());
    }
  }
  return core::OkStatus();
}

// Brings refs from Gitea into the local repository, the opposite direction of push, and also needs
// a Gitea client. Refs wanted from there must be local before push runs, or its mirror mode
// deletes them. EnsureRepo comes first so that the fetch finds a repository.
core::Status Repositories::fetchKept(const core::Context& ctx, const store::Mirror& m) const {
  const gitea::Client& g = *opts_.gitea;
  if (auto s = g.EnsureRepo(ctx, m.Name); !s) return s;
  const std::string url = g.PushURLWithoutCredentials(m.Name);
  return runGit(ctx, opts_.git,
                {"-C", m.LocalPath, "fetch", "--no-auto-maintenance", "--", url, keptRefspec()},
                authHeaderEnv(url, g.user(), g.token()));
}

// Call this only while no git process works on the repository: removing a lock in use would let
// two writers change the same file.
void Repositories::removeStaleLocks(const store::Mirror& m) const {
  const fs::path root(m.LocalPath);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  // Paths are collected first and removed afterwards, so that the directory walk does not run over
  // entries being deleted.
  std::vector<fs::path> stale;
  for (const char* name : {"packed-refs.lock", "shallow.lock", "config.lock", "HEAD.lock"}) {
    if (fs::is_regular_file(root / name, ec)) stale.push_back(root / name);
  }
  const fs::path refs = root / "refs";
  if (fs::is_directory(refs, ec)) {
    fs::recursive_directory_iterator it(refs, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // No ref is lost by this, as git refuses ref names that end in ".lock".
      if (it->path().extension() == ".lock" && it->is_regular_file(ec)) stale.push_back(it->path());
    }
  }
  for (const auto& f : stale) {
    // A result of false without an error means that the file was already gone, which needs no
    // message.
    if (fs::remove(f, ec)) {
      core::Logf("ferncot: mirror {}/{}: removed stale lock {}", m.Owner, m.Repo, f.string());
    } else if (ec) {
      core::Logf("ferncot: mirror {}/{}: remove stale lock {}: {}", m.Owner, m.Repo, f.string(),
                 ec.message());
    }
  }
}

}  // namespace mirror
