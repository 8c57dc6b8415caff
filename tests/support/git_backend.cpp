/*
 * Connects the fake HTTP server to real git. The two handler factories return closures that check
 * credentials, then look the repository up in the fake, and pass the request to serveBare. That
 * creates the bare repository on disk if needed and calls ServeGit, which runs git http-backend
 * with the request as CGI variables and standard input and parses its output into the response.
 */
#include "support/git_backend.h"

#include <sys/stat.h>

#include <mutex>

#include "support/git_fixtures.h"

namespace fake {

// Needs the whole body in r.body: CONTENT_LENGTH is the size of what was stored, which also suits
// a chunked request that carried no length.
void ServeGit(const std::string& projectRoot, const FakeRequest& r, FakeResponse& w,
              std::string_view remoteUser) {
  std::vector<std::string> env = {
      "GIT_PROJECT_ROOT=" + projectRoot,
      "GIT_HTTP_EXPORT_ALL=1",
      "REQUEST_METHOD=" + r.method,
      "PATH_INFO=" + PercentDecode(r.path),
      "QUERY_STRING=" + r.query,
      "CONTENT_TYPE=" + r.Header("Content-Type"),
      "CONTENT_LENGTH=" + std::to_string(r.body.size()),
      "HTTP_CONTENT_ENCODING=" + r.Header("Content-Encoding"),
      "HTTP_GIT_PROTOCOL=" + r.Header("Git-Protocol"),
      "REMOTE_ADDR=127.0.0.1",
      "REMOTE_USER=" + std::string(remoteUser),
      "GATEWAY_INTERFACE=CGI/1.1",
  };
  CommandResult res = RunCommand({"git", "http-backend"}, env, r.body);
  // A failed exit with output is still parsed, since the output may hold a complete error reply.
  if (res.status != 0 && res.out.empty()) {
    w.status = 500;
    w.body = res.err;
    return;
  }
  // The CGI reply: header lines up to an empty line, then the body.
  size_t pos = 0;
  w.status = 200;
  // Accepts lines ending in LF or CRLF. Output without an empty line leaves pos at the end, so the
  // body is empty.
  for (;;) {
    size_t nl = res.out.find('\n', pos);
    if (nl == std::string::npos) {
      pos = res.out.size();
      break;
    }
    std::string line = res.out.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    if (name == "Status") {
      // For "404 Not Found" stoi stops at the space and gives 404, and the rest becomes the
      // reason. Without a Status line the 200 above stands.
      w.status = std::stoi(value);
      size_t sp = value.find(' ');
      w.reason = sp == std::string::npos ? "" : value.substr(sp + 1);
    } else {
      // Appended, not Set, so repeated headers are kept.
      w.headers.emplace_back(name, value);
    }
  }
  w.body = res.out.substr(pos);
}

namespace {

// "{name}" of a "{name}.git" path segment, or empty.
std::string repoOfGitSegment(const std::string& seg) {
  constexpr std::string_view kGit = ".git";
  // A bare ".git" has no name before the suffix and is refused too; "tools.git" gives "tools".
  if (seg.size() <= kGit.size() || seg.compare(seg.size() - kGit.size(), kGit.size(), kGit) != 0)
    return "";
  return seg.substr(0, seg.size() - kGit.size());
}

// Serves root/owner/segment after making the bare repository on first use.
void serveBare(std::mutex& initMu, const std::string& root, const std::string& owner,
               const std::string& segment, const FakeRequest& r, FakeResponse& w,
               std::string_view remoteUser) {
  const std::string dir = root + "/" + owner + "/" + segment;
  {
    // Check and init share one lock so that two first requests cannot both create the repository.
    // It is released before ServeGit, so a long transfer does not hold up others.
    std::lock_guard lk(initMu);
    struct stat st;
    if (stat((dir + "/HEAD").c_str(), &st) != 0) Git("", {"init", "-q", "--bare", dir});
  }
  ServeGit(root, r, w, remoteUser);
}

}  // namespace

// The fake is captured by reference and must outlive the handler. The mutex sits behind a
// shared_ptr because std::function needs a copyable closure, and copies must share one lock.
FakeHttpServer::Handler GitHubGitHandler(FakeGitHub& github, std::string root) {
  auto initMu = std::make_shared<std::mutex>();
  return [&github, root = std::move(root), initMu](const FakeRequest& r, FakeResponse& w) {
    // Credentials come first, so a request without them gets 401 whether or not the repository
    // exists.
    if (r.Header("Authorization") != "Basic " + Base64("x-access-token:" + github.token())) {
      w.status = 401;
      w.Set("WWW-Authenticate", "Basic realm=\"GitHub\"");
      return;
    }
    std::vector<std::string> seg = PathSegments(r.path);
    // Something must follow the repository: "/o/tools.git/info/refs" has four segments and passes,
    // "/o/tools.git" has two and gets 404.
    const std::string name = seg.size() >= 3 ? repoOfGitSegment(seg[1]) : "";
    if (name.empty() || !github.Repo(seg[0], name)) {
      w.status = 404;
      return;
    }
    serveBare(*initMu, root, seg[0], seg[1], r, w, "x-access-token");
  };
}

// Works like GitHubGitHandler, but the fake itself judges the credentials and its user becomes
// REMOTE_USER.
FakeHttpServer::Handler GiteaGitHandler(FakeGitea& gitea, std::string root) {
  auto initMu = std::make_shared<std::mutex>();
  return [&gitea, root = std::move(root), initMu](const FakeRequest& r, FakeResponse& w) {
    if (!gitea.GitAuthorized(r)) {
      w.status = 401;
      w.Set("WWW-Authenticate", "Basic realm=\"fake gitea\"");
      return;
    }
    std::vector<std::string> seg = PathSegments(r.path);
    const std::string name = seg.size() >= 3 ? repoOfGitSegment(seg[1]) : "";
    if (name.empty() || !gitea.HasRepo(seg[0], name)) {
      w.status = 404;
      return;
    }
    serveBare(*initMu, root, seg[0], seg[1], r, w, gitea.user());
  };
}

}  // namespace fake
