// Webhook bodies in the shape the senders document, cut down to what a
// receiver reads plus enough of the rest to look like the real thing.
#pragma once

namespace webhook::payloads {

inline constexpr const char* kGitHubPush = R"json({
  "ref": "refs/heads/main",
  "before": "6113728f27ae82c7b1a177c8d03f9e96e0adf246",
  "after": "0d1a26e67d8f5eaf1f6ba5c57fc3c7d91ac0fd1c",
  "repository": {
    "id": 1296269,
    "node_id": "MDEwOlJlcG9zaXRvcnkxMjk2MjY5",
    "name": "Hello-World",
    "full_name": "Octocat/Hello-World",
    "private": false,
    "owner": {"name": "Octocat", "login": "Octocat", "id": 1},
    "html_url": "https://github.com/Octocat/Hello-World",
    "url": "https://github.com/Octocat/Hello-World",
    "git_url": "git://github.com/Octocat/Hello-World.git",
    "ssh_url": "git@github.com:Octocat/Hello-World.git",
    "clone_url": "https://github.com/Octocat/Hello-World.git",
    "svn_url": "https://github.com/Octocat/Hello-World",
    "default_branch": "main"
  },
  "pusher": {"name": "Octocat", "email": "octocat@github.com"},
  "sender": {"login": "Octocat", "id": 1, "type": "User"},
  "created": false,
  "deleted": false,
  "forced": false,
  "compare": "https://github.com/Octocat/Hello-World/compare/6113728f27ae...0d1a26e67d8f",
  "commits": [{
    "id": "0d1a26e67d8f5eaf1f6ba5c57fc3c7d91ac0fd1c",
    "message": "Update README.md",
    "timestamp": "2024-05-01T12:00:00+02:00",
    "author": {"name": "Mona", "email": "mona@github.com", "username": "Octocat"}
  }],
  "head_commit": {"id": "0d1a26e67d8f5eaf1f6ba5c57fc3c7d91ac0fd1c"}
})json";

inline constexpr const char* kGitHubPing = R"json({
  "zen": "Keep it logically awesome.",
  "hook_id": 30,
  "hook": {
    "type": "Repository",
    "id": 30,
    "active": true,
    "events": ["push"],
    "config": {"content_type": "json", "insecure_ssl": "0", "url": "https://mirror.example.org/api/v1/webhooks/github"}
  },
  "repository": {
    "id": 1296269,
    "name": "Hello-World",
    "full_name": "Octocat/Hello-World",
    "html_url": "https://github.com/Octocat/Hello-World",
    "clone_url": "https://github.com/Octocat/Hello-World.git"
  },
  "sender": {"login": "Octocat", "id": 1}
})json";

// Gitea behind a path prefix, ssh on its own port.
inline constexpr const char* kGiteaPush = R"json({
  "ref": "refs/heads/main",
  "before": "28e1879d029cb852e4844d9c718537df08844e03",
  "after": "bffeb74224043ba2feb48d137756c8a9331c449a",
  "compare_url": "https://code.example.org/git/alice/tools/compare/28e1879d029c...bffeb7422404",
  "commits": [{
    "id": "bffeb74224043ba2feb48d137756c8a9331c449a",
    "message": "Fix the build\n",
    "url": "https://code.example.org/git/alice/tools/commit/bffeb74224043ba2feb48d137756c8a9331c449a",
    "author": {"name": "alice", "email": "alice@example.org", "username": "alice"}
  }],
  "total_commits": 1,
  "repository": {
    "id": 7,
    "owner": {"id": 1, "login": "alice", "username": "alice"},
    "name": "tools",
    "full_name": "alice/tools",
    "private": false,
    "fork": false,
    "html_url": "https://code.example.org/git/alice/tools",
    "ssh_url": "ssh://git@code.example.org:2222/alice/tools.git",
    "clone_url": "https://code.example.org/git/alice/tools.git",
    "default_branch": "main"
  },
  "pusher": {"id": 1, "login": "alice"},
  "sender": {"id": 1, "login": "alice"}
})json";

inline constexpr const char* kGitLabPush = R"json({
  "object_kind": "push",
  "event_name": "push",
  "before": "95790bf891e76fee5e1747ab589903a6a1f80f22",
  "after": "da1560886d4f094c3e6c9ef40349f7d38b5d27d7",
  "ref": "refs/heads/master",
  "ref_protected": true,
  "checkout_sha": "da1560886d4f094c3e6c9ef40349f7d38b5d27d7",
  "user_id": 4,
  "user_name": "John Smith",
  "user_username": "jsmith",
  "project_id": 15,
  "project": {
    "id": 15,
    "name": "Diaspora",
    "description": "",
    "web_url": "http://example.com/mike/diaspora",
    "avatar_url": null,
    "git_ssh_url": "git@example.com:mike/diaspora.git",
    "git_http_url": "http://example.com/mike/diaspora.git",
    "namespace": "Mike",
    "visibility_level": 0,
    "path_with_namespace": "mike/diaspora",
    "default_branch": "master",
    "homepage": "http://example.com/mike/diaspora",
    "url": "git@example.com:mike/diaspora.git",
    "ssh_url": "git@example.com:mike/diaspora.git",
    "http_url": "http://example.com/mike/diaspora.git"
  },
  "repository": {
    "name": "Diaspora",
    "url": "git@example.com:mike/diaspora.git",
    "description": "",
    "homepage": "http://example.com/mike/diaspora",
    "git_http_url": "http://example.com/mike/diaspora.git",
    "git_ssh_url": "git@example.com:mike/diaspora.git",
    "visibility_level": 0
  },
  "commits": [{
    "id": "da1560886d4f094c3e6c9ef40349f7d38b5d27d7",
    "message": "fixed readme",
    "timestamp": "2012-01-03T23:36:29+02:00",
    "url": "http://example.com/mike/diaspora/commit/da1560886d4f094c3e6c9ef40349f7d38b5d27d7",
    "author": {"name": "GitLab dev user", "email": "gitlabdev@dv6700.(none)"
}
}],
  "total_commits_count": 1
})json";

// A project in a subgroup; ssh on its own host name and port.
inline constexpr const char* kGitLabTagPush = R"json({
  "object_kind": "tag_push",
  "event_name": "tag_push",
  "before": "0000000000000000000000000000000000000000",
  "after": "82b3d5ae55f7080f1e6022629cdb57bfae7cccc7",
  "ref": "refs/tags/v1.0.0",
  "ref_protected": true,
  "checkout_sha": "82b3d5ae55f7080f1e6022629cdb57bfae7cccc7",
  "user_id": 1,
  "user_name": "John Smith",
  "project_id": 1,
  "project": {
    "id": 1,
    "name": "Ferry",
    "web_url": "https://gitlab.example.com/platform/tools/ferry",
    "git_ssh_url": "ssh://git@ssh.gitlab.example.com:2222/platform/tools/ferry.git",
    "git_http_url": "https://gitlab.example.com/platform/tools/ferry.git",
    "namespace": "tools",
    "path_with_namespace": "platform/tools/ferry",
    "default_branch": "main"
  },
  "repository": {
    "name": "Ferry",
    "url": "ssh://git@ssh.gitlab.example.com:2222/platform/tools/ferry.git",
    "homepage": "https://gitlab.example.com/platform/tools/ferry",
    "git_http_url": "https://gitlab.example.com/platform/tools/ferry.git",
    "git_ssh_url": "ssh://git@ssh.gitlab.example.com:2222/platform/tools/ferry.git"
  },
  "commits": [],
  "total_commits_count": 0
})json";

}  // namespace webhook::payloads
