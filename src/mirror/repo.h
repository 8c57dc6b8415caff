// Repositories: the local bare repositories of the mirrors and the git
// commands a sync run strings together: set up (ensureRepo), fetch with
// retries, count references, read and repair HEAD, push to Gitea; and the
// redaction of every credential from texts that are stored or logged.
//
// Credentials are handed to git through its environment (authHeaderEnv),
// never on its command line; the URLs git sees carry none.
//
// Immutable after construction; every method may be called from any thread.
// Callers make sure that no two commands run against the same repository at
// once (the engine's per-mirror lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"
#include "mirror/git.h"
#include "mirror/redact.h"
#include "store/records.h"

namespace gitea {
class Client;
}

namespace mirror {

// A mirror whose Host is GitHub's web host (compared byte for byte).
bool isGitHubSource(const store::Mirror& m);

// A duration in the process log's form: "5s", "20s", "250ms", "1m30s".
std::string formatDuration(std::chrono::milliseconds d);

struct RepoOptions {
  std::string githubToken;
  const gitea::Client* gitea = nullptr;
  GitOptions git;
  std::chrono::milliseconds retryUnit = std::chrono::seconds(5);  // waits are unit × attempt²
};

class Repositories {
 public:
  explicit Repositories(RepoOptions opts);

  const GitOptions& git() const { return opts_.git; }

  // text with every form of every configured token replaced by "***"
  // (see Redactor).
  std::string redact(std::string_view text) const { return redactor_.redact(text); }

  // The credential-bearing URL of the source ("https://x-access-token:
  // <token>@..." for GitHub sources when a token is set). Kept for callers
  // that need the URL form; fetch itself sends the token in a header.
  std::string fetchURL(const store::Mirror& m) const;

  // Creates the bare repository when its HEAD file is missing and
  // (re)writes origin URL, fetch mapping and HTTP settings.
  core::Status ensureRepo(const core::Context& ctx, const store::Mirror& m) const;

  // Fetches branches and tags, pruning, with up to three attempts for
  // transient failures. Ok: the successful attempt's report (its standard
  // error, see FetchReport). The fetch runs no automatic maintenance, which
  // could prune what it overwrote before History::Keep keeps it; maintain
  // does that part afterwards.
  core::Result<std::string> fetch(const core::Context& ctx, const store::Mirror& m) const;

  // git's automatic maintenance (gc --auto, in the foreground), for the
  // repository at p, when git would find it due: more loose objects or
  // packs than its default limits. Checked on the files, so a run that
  // does not need it starts no process. Failures are logged.
  void maintain(const core::Context& ctx, const std::string& p) const;

  // Branch and tag names of the repository at p.
  core::Result<std::vector<std::string>> listRefs(const core::Context& ctx,
                                                  const std::string& p) const;
  core::Result<int64_t> refCount(const core::Context& ctx, const std::string& p) const;

  // The branch HEAD names, or empty text.
  std::string headBranch(const core::Context& ctx, const std::string& p) const;

  // When HEAD names a branch that is not among refs, points it at the
  // source's default branch (if the repository has that one). Never fails
  // the run: problems are logged.
  void repairHead(const core::Context& ctx, const store::Mirror& m,
                  const std::vector<std::string>& refs) const;

  // Get-or-create on Gitea, mirror push, default branch.
  core::Status push(const core::Context& ctx, const store::Mirror& m) const;

  // Fetches the kept refs (refs/ferncot/overwritten/...) that the Gitea
  // repository holds into the bare repository, creating the Gitea
  // repository when it is missing. For a bare repository that another node
  // kept until now: the mirror push would delete on the target what it
  // lacks.
  core::Status fetchKept(const core::Context& ctx, const store::Mirror& m) const;

  // Removes lock files that an unclean stop left behind in m's repository.
  // Only to be called while no git of this process works on it.
  void removeStaleLocks(const store::Mirror& m) const;

 private:
  GitEnv sourceAuth(const store::Mirror& m) const;

  RepoOptions opts_;
  Redactor redactor_;
};

}  // namespace mirror
