// Fork mirroring: a GitHub source kept also as a fork under the fork
// account. Within a sync run, before the Gitea push, pushFork makes sure the
// fork exists (asking GitHub for one and waiting until it shows), has GitHub
// bring the fork's default branch up to its upstream, and mirror-pushes the
// bare repository into the fork.
//
// The token reaches git only through its environment (authHeaderEnv): the
// URL git is given carries no credentials, so no other local user can read
// the token off the command line. forkPushURL, the credential-bearing form
// of that URL, stays available for whatever needs the URL form.
//
// A Fork only reads its SyncSetup; any number of runs may use one each at
// once.
#pragma once

#include <string>

#include "core/context.h"
#include "core/status.h"
#include "mirror/sync_run.h"
#include "store/records.h"

namespace mirror {

// The fork's repository name: the record's ForkRepo, else the source's Repo.
std::string forkRepoName(const store::Mirror& m);

class Fork {
 public:
  explicit Fork(const SyncSetup& setup) : setup_(setup) {}

  // forkOwner/forkRepoName(m).
  std::string forkFullName(const store::Mirror& m) const;
  // "https://x-access-token:<token>@github.com/<forkOwner>/<name>.git", the
  // token and the names inserted as they are.
  std::string forkPushURL(const store::Mirror& m) const;

  // The fork exists once this succeeds: found, or asked for ("fork_created")
  // and polled for until it shows.
  core::Status ensureFork(const core::Context& ctx, const store::Mirror& m) const;
  // ensureFork, the upstream merge, the mirror push; on success m's
  // ForkOwner and ForkRepo name the fork.
  core::Status pushFork(const core::Context& ctx, store::Mirror& m) const;
  // ensureFork, then fetches the fork's kept refs into the bare repository
  // (as Repositories::fetchKept does from Gitea).
  core::Status fetchKept(const core::Context& ctx, const store::Mirror& m) const;

 private:
  // The fork's git URL without credentials.
  std::string forkGitURL(const store::Mirror& m) const;

  const SyncSetup& setup_;
};

}  // namespace mirror
