#include "mirror/fork.h"

#include <fmt/format.h>

#include "core/log.h"
#include "github/client.h"
#include "mirror/git.h"
#include "mirror/history.h"
#include "mirror/repo.h"
#include "store/store.h"

namespace mirror {
namespace {

// GitHub makes a fork in the background; it is polled for at most this
// often, SyncSetup::forkPollInterval apart.
constexpr int kForkPolls = 30;
// The branch asked to be merged when the fork's own is unknown.
constexpr std::string_view kDefaultBranch = "main";
// The user name GitHub expects beside a token.
constexpr std::string_view kTokenUser = "x-access-token";

}  // namespace

std::string forkRepoName(const store::Mirror& m) {
  return m.ForkRepo.empty() ? m.Repo : m.ForkRepo;
}

std::string Fork::forkFullName(const store::Mirror& m) const {
  return setup_.forkOwner + "/" + forkRepoName(m);
}

std::string Fork::forkGitURL(const store::Mirror& m) const {
  return setup_.githubGitURL + "/" + setup_.forkOwner + "/" + forkRepoName(m) + ".git";
}

std::string Fork::forkPushURL(const store::Mirror& m) const {
  std::string url = forkGitURL(m);
  const size_t scheme = url.find("://");
  const size_t at = scheme == std::string::npos ? 0 : scheme + 3;
  url.insert(at, std::string(kTokenUser) + ":" + setup_.githubToken + "@");
  return url;
}

core::Status Fork::ensureFork(const core::Context& ctx, const store::Mirror& m) const {
  const github::Client& gh = *setup_.github;
  const std::string name = forkRepoName(m);
  auto found = gh.GetRepo(ctx, setup_.forkOwner, name);
  if (!found.ok()) return found.status();
  if (found->has_value()) return core::OkStatus();

  // GitHub forks into the token's account under the upstream's name, which
  // is taken to be forkOwner/forkRepoName(m).
  if (auto s = gh.ForkRepo(ctx, m.Owner, m.Repo); !s) return s;
  setup_.store->AddEvent(m.ID, "info", "fork_created",
                         "forking " + m.Owner + "/" + m.Repo + " into " + setup_.forkOwner);
  for (int poll = 0; poll < kForkPolls; ++poll) {
    if (!ctx.SleepFor(setup_.forkPollInterval)) return ctx.Err();
    auto repo = gh.GetRepo(ctx, setup_.forkOwner, name);
    if (!repo.ok()) return repo.status();
    if (repo->has_value()) return core::OkStatus();
  }
  return core::Errorf(fmt::format("fork {} did not become available in time", forkFullName(m)));
}

core::Status Fork::pushFork(const core::Context& ctx, store::Mirror& m) const {
  if (auto s = ensureFork(ctx, m); !s) return s;
  const github::Client& gh = *setup_.github;
  const std::string name = forkRepoName(m);

  std::string branch(kDefaultBranch);
  if (auto repo = gh.GetRepo(ctx, setup_.forkOwner, name);
      repo.ok() && repo->has_value() && !(*repo)->DefaultBranch.empty()) {
    branch = (*repo)->DefaultBranch;
  }
  // The mirror push below makes the fork equal to the bare repository
  // whatever the merge did, so its failure costs nothing but a log line.
  auto merged = gh.MergeUpstream(ctx, setup_.forkOwner, name, branch);
  if (!merged.ok()) {
    core::Logf("ferncot: merge-upstream {}: {}", forkFullName(m), merged.status().message());
  } else if (*merged == "merged") {
    setup_.store->AddEvent(m.ID, "info", "fork_merge", "fast-forwarded " + forkFullName(m));
  }

  const std::string url = forkGitURL(m);
  if (auto s = runGit(ctx, setup_.repos->git(), {"-C", m.LocalPath, "push", "--mirror", "--", url},
                      authHeaderEnv(url, kTokenUser, setup_.githubToken));
      !s) {
    return s;
  }
  m.ForkOwner = setup_.forkOwner;
  m.ForkRepo = name;
  return core::OkStatus();
}

core::Status Fork::fetchKept(const core::Context& ctx, const store::Mirror& m) const {
  if (auto s = ensureFork(ctx, m); !s) return s;
  const std::string url = forkGitURL(m);
  return runGit(ctx, setup_.repos->git(),
                {"-C", m.LocalPath, "fetch", "--no-auto-maintenance", "--", url, keptRefspec()},
                authHeaderEnv(url, kTokenUser, setup_.githubToken));
}

}  // namespace mirror
