// Git's smart HTTP for the fake servers: a CGI bridge to `git http-backend`.
//
// ServeGit hands one request of a FakeHttpServer to `git http-backend`
// (PATH_INFO, QUERY_STRING, REQUEST_METHOD, CONTENT_TYPE, CONTENT_LENGTH,
// HTTP_CONTENT_ENCODING for git's gzipped request bodies, HTTP_GIT_PROTOCOL,
// GIT_PROJECT_ROOT, GIT_HTTP_EXPORT_ALL, REMOTE_USER) and turns its CGI
// reply ("Status:" and headers, a blank line, the body) into the response.
// A REMOTE_USER lets clients push.
//
// GiteaGitHandler serves the repositories of a FakeGitea the way Gitea
// does: "/{org}/{name}.git/..." behind HTTP basic credentials of the fake's
// user and token, a repository existing once the REST API created it.
//
// GitHubGitHandler serves the repositories of a FakeGitHub the way GitHub's
// web host does for a token: "/{owner}/{name}.git/..." behind HTTP basic
// credentials of the user x-access-token and the fake's token, a repository
// existing once the fake shows it (a fork still being made does not).
//
// Safe to call from the fake server's connection threads at once.
#pragma once

#include <string>
#include <string_view>

#include "support/fake_gitea.h"
#include "support/fake_github.h"
#include "support/fake_http.h"

namespace fake {

void ServeGit(const std::string& projectRoot, const FakeRequest& r, FakeResponse& w,
              std::string_view remoteUser = "");

// Serves root/{org}/{name}.git, creating the bare repository on disk when
// the fake's REST API knows the repository. Unauthenticated requests get
// 401 with a Basic challenge, unknown repositories 404.
FakeHttpServer::Handler GiteaGitHandler(FakeGitea& gitea, std::string root);

// Serves root/{owner}/{name}.git, created on disk on first use. Requests
// without those credentials get 401 with a Basic challenge, unknown
// repositories 404.
FakeHttpServer::Handler GitHubGitHandler(FakeGitHub& github, std::string root);

}  // namespace fake
