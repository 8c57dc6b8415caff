// Which repository a push names, and which mirrors have it as their source,
// reduced to one comparable identity.
//
// An identity is a host (lower case, without user or port) and the last two
// path segments, owner and repository (lower case, without ".git" or
// surrounding slashes): the forms a hosting service gives one repository
// (web URL, https clone URL, git@host:owner/repo.git, ssh:// and git:// URLs)
// all reduce to the same identity, and so does a mirror's stored source.
// Only two segments are kept because that is what a mirror records of its
// source (its owner and repository); a GitLab project in a subgroup is
// matched by its last two segments.
//
// All functions are pure and safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "webhook/delivery.h"

namespace webhook {

struct RepoIdentity {
  std::string host;  // "github.com"
  std::string path;  // "owner/repo"
  bool operator==(const RepoIdentity&) const = default;
};

// The identity of a repository URL, from a payload or a mirror's stored
// source: http(s)://, ssh://, git://, git+ssh:// or the scp form
// [user@]host:path. None for local paths and file:// URLs (local sources,
// which no webhook names) and for anything without a host and two path
// segments.
std::optional<RepoIdentity> IdentityOf(std::string_view url);

// Every distinct identity the body of a push names:
//   GitHub, Gitea: repository.html_url, clone_url, ssh_url, git_url, and
//     full_name on the host of html_url;
//   GitLab: project.web_url, git_http_url, git_ssh_url, and
//     path_with_namespace on the host of web_url; the older repository.homepage,
//     url, git_http_url, git_ssh_url.
// Fails only when the body is not a JSON object.
core::Result<std::vector<RepoIdentity>> PushIdentities(Sender sender, std::string_view body);

}  // namespace webhook
