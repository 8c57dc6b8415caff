// The git runner: every `git` command of the engine goes through
// runGitOutput, which starts git with the service's environment plus a few
// fixed entries, captures both output streams, feeds it the caller's input
// (an empty standard input unless it has one) and kills it when the
// caller's context ends. This file holds what
// git is run with and what its failures mean: the environment, the error
// texts, the failures worth retrying, and the credential header. How the
// child is started and watched is in child_process.h (the runner's side),
// spawner.h (the helper process that forks) and shim.h (the process between
// the service and git).
//
// Credentials never travel on a command line (every local user can read
// those): authHeaderEnv hands git an Authorization header for one URL
// through its environment instead.
//
// All functions are safe to call from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/status.h"

namespace mirror {

struct GitOptions {
  std::string httpProxy;  // handed to git as HTTPS_PROXY and HTTP_PROXY when set
  // How long to wait for git's output streams to close once git has exited
  // or the context has ended.
  std::chrono::milliseconds streamWait = std::chrono::seconds(10);
};

// Environment entries ("NAME=value") for one command, applied after the
// fixed ones.
using GitEnv = std::vector<std::string>;

// Runs git with exactly these arguments and input on its standard input
// (empty: none). Ok: the whole standard output.
// Failure: "git: " + git's trimmed standard error, or, when that is empty,
// the failure's own description ("exit status 128", "signal: killed", a
// start error). A context that has ended already starts nothing.
core::Result<std::string> runGitOutput(const core::Context& ctx, const GitOptions& opts,
                                       const std::vector<std::string>& args,
                                       const GitEnv& extraEnv = {}, std::string input = {});
// The same, keeping standard error of a successful command too (git writes
// its reports there, the fetch's list of updated refs among them).
struct GitStreams {
  std::string out;
  std::string err;
};
core::Result<GitStreams> runGitStreams(const core::Context& ctx, const GitOptions& opts,
                                       const std::vector<std::string>& args,
                                       const GitEnv& extraEnv = {}, std::string input = {});
core::Status runGit(const core::Context& ctx, const GitOptions& opts,
                    const std::vector<std::string>& args, const GitEnv& extraEnv = {},
                    std::string input = {});

// Starts the spawner if it is not running yet. The engine calls it when it
// is built, so that the spawner is forked while the service is small.
void startGitSpawner();

// Whether a failed command's text names a failure worth retrying (a network
// hiccup rather than a missing repository or a refused login).
bool transientGitError(std::string_view text);

// Entries that make git send "Authorization: Basic base64(user:password)"
// with its requests for url (and only for that URL).
GitEnv authHeaderEnv(std::string_view url, std::string_view user, std::string_view password);

}  // namespace mirror
