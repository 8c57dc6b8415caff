#include "support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/git_fixtures.h"

namespace fs = std::filesystem;

extern char** environ;

namespace fake {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
constexpr const char* kSuperuser = "ferncot";
constexpr auto kReadyTimeout = std::chrono::seconds(60);

// The watchdog: $1 is the directory, the rest the server's command line.
// Standard input is the pipe from the test process. When it closes, the
// server gets SIGQUIT (immediate shutdown: sessions still open are ended and
// nothing is written back, as the cluster goes anyway) and the directory
// goes. A server that stops by itself leaves "exited" behind for
// the test process to see, and the directory stays until the pipe closes.
// (A background job's standard input is /dev/null, hence the pipe on fd 3.)
constexpr const char* kWatchdog = R"(dir=$1; shift
exec 3<&0
"$@" </dev/null >>"$dir/log" 2>&1 3<&- &
pg=$!
(read -r _ <&3 || :; kill -QUIT "$pg" 2>/dev/null) &
reader=$!
wait "$pg"
kill "$reader" 2>/dev/null
: >"$dir/exited"
read -r _ || :
rm -rf "$dir"
)";

std::string joined(const std::vector<std::string>& argv) {
  std::string s;
  for (const auto& a : argv) s += (s.empty() ? "" : " ") + a;
  return s;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Percent-escapes all but unreserved characters and "/" (for a URI query).
std::string escapeQuery(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Where initdb's result is kept: beside the test executable, named after
// everything that shapes the cluster. Empty when there is no such place.
fs::path keptClusterPath(const std::vector<std::string>& initdbOptions) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const auto& a : initdbOptions) {
    for (unsigned char c : a + '\0') {
      h ^= c;
      h *= 1099511628211ull;
    }
  }
  char name[40];
  std::snprintf(name, sizeof name, "pg-cluster-%016llx", static_cast<unsigned long long>(h));
  return exe.parent_path() / name;
}

struct Conn {
  explicit Conn(const std::string& uri) : pg(PQconnectdb(uri.c_str())) {}
  ~Conn() { PQfinish(pg); }
  PGconn* pg;
};

core::Status pqError(const char* what, PGconn* pg) {
  std::string msg = PQerrorMessage(pg);
  while (!msg.empty() && msg.back() == '\n') msg.pop_back();
  return core::Errorf(std::string(what) + ": " + msg);
}

}  // namespace

core::Result<std::unique_ptr<PgServer>> PgServer::Start() {
  const auto t0 = std::chrono::steady_clock::now();
  const std::string bin = kBin;
  if (!fs::exists(bin + "/postgres")) {
    return core::Errorf(bin + "/postgres is missing: install postgresql-15 (scripts/deps.sh test)");
  }
  std::unique_ptr<PgServer> s(new PgServer());

  std::string tmpl = (fs::temp_directory_path() / "ferncot-pg-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return core::Errorf("mkdtemp: " + std::string(strerror(errno)));
  s->dir_ = tmpl;
  // The socket's path must fit a sockaddr_un.
  if (s->dir_.size() + std::strlen("/.s.PGSQL.5432") >= 108) {
    fs::remove_all(s->dir_);
    return core::Errorf("socket directory " + s->dir_ + " is too long; set TMPDIR shorter");
  }
  const std::string data = s->dir_ + "/data";
  // On any failure below the directory goes with s; a running watchdog
  // removes it itself.
  struct Cleanup {
    PgServer* s;
    ~Cleanup() {
      if (s && s->watchdog_ < 0) {
        std::error_code ec;
        fs::remove_all(s->dir_, ec);
      }
    }
  } cleanup{s.get()};

  std::vector<std::string> asUser;
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("nobody");
    if (!pw) return core::Errorf("running as root, and there is no user nobody to run the server");
    if (::chown(s->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return core::Errorf("chown " + s->dir_ + ": " + strerror(errno));
    }
    asUser = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
              "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"};
  }

  const std::vector<std::string> initdbOptions = {bin + "/initdb",
                                                  "-U",
                                                  kSuperuser,
                                                  "-A",
                                                  "trust",
                                                  "-E",
                                                  "UTF8",
                                                  "--locale=C.UTF-8",
                                                  "--locale-provider=icu",
                                                  "--icu-locale=en-US",
                                                  "--no-sync",
                                                  "--no-instructions"};
  const fs::path kept = keptClusterPath(initdbOptions);
  if (!kept.empty() && fs::exists(kept)) {
    auto r = RunCommand({"cp", "-a", kept.string(), data});
    if (r.status != 0) {
      std::error_code ec;
      fs::remove_all(data, ec);  // and make a cluster of our own below
    }
  }
  if (!fs::exists(data)) {
    const auto ti = std::chrono::steady_clock::now();
    std::vector<std::string> argv = asUser;
    argv.insert(argv.end(), initdbOptions.begin(), initdbOptions.end());
    argv.insert(argv.end(), {"-D", data});
    auto r = RunCommand(argv);
    if (r.status != 0) return core::Errorf(joined(argv) + ": " + r.out + r.err);
    s->initdbTime_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - ti);
    if (!kept.empty()) {
      // Copied under a name of its own and renamed into place, so a kept
      // cluster is always whole; a process that loses the race drops its copy.
      const std::string tmp = kept.string() + ".tmp-" + std::to_string(::getpid());
      std::error_code ec;
      if (RunCommand({"cp", "-a", data, tmp}).status != 0 || ::rename(tmp.c_str(), kept.c_str())) {
        fs::remove_all(tmp, ec);
      }
    }
  }

  std::vector<std::string> server = asUser;
  server.insert(server.end(),
                {bin + "/postgres", "-D", data, "-k", s->dir_, "-c", "listen_addresses=", "-c",
                 "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off", "-c",
                 "autovacuum=off", "-c", "shared_buffers=32MB"});
  std::vector<std::string> argv = {"sh", "-c", kWatchdog, "ferncot-pg-watchdog", s->dir_};
  argv.insert(argv.end(), server.begin(), server.end());

  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return core::Errorf("pipe: " + std::string(strerror(errno)));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[0], 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own: a Ctrl-C meant for the tests does not reach the
  // watchdog, which must outlive them to clean up.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = ::posix_spawn(&s->watchdogPid_, "/bin/sh", &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(p[0]);
  if (rc != 0) {
    ::close(p[1]);
    return core::Errorf("spawn the watchdog: " + std::string(strerror(rc)));
  }
  s->watchdog_ = p[1];

  const char* keys[] = {"host", "user", "dbname", nullptr};
  const char* values[] = {s->dir_.c_str(), kSuperuser, "postgres", nullptr};
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (PQpingParams(keys, values, 0) != PQPING_OK) {
    if (fs::exists(s->dir_ + "/exited")) {
      return core::Errorf("the server stopped while starting: " + readFile(s->dir_ + "/log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return core::Errorf("the server did not start in time: " + readFile(s->dir_ + "/log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  s->startTime_ =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  return s;
}

PgServer* PgServer::Shared(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<PgServer> server;
  static std::string failure;
  std::call_once(once, [] {
    auto r = Start();
    if (r.ok()) {
      server = std::move(*r);
    } else {
      failure = r.status().message();
    }
  });
  if (!server && why) *why = failure;
  return server.get();
}

PgServer::~PgServer() {
  if (watchdog_ < 0) return;
  ::close(watchdog_);
  int st = 0;
  while (::waitpid(watchdogPid_, &st, 0) < 0 && errno == EINTR) {
  }
}

std::string PgServer::URI(const std::string& db) const {
  return "postgresql:///" + db + "?host=" + escapeQuery(dir_) + "&user=" + kSuperuser;
}

core::Result<std::string> PgServer::CreateDatabase() {
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = "test" + std::to_string(++databases_);
  }
  if (auto st = Exec("postgres", "CREATE DATABASE " + name); !st.ok()) return st;
  return name;
}

core::Status PgServer::DropDatabase(const std::string& db) {
  return Exec("postgres", "DROP DATABASE IF EXISTS \"" + db + "\" WITH (FORCE)");
}

core::Status PgServer::Exec(const std::string& db, const std::string& sql) {
  return Query(db, sql).status();
}

core::Result<std::optional<std::string>> PgServer::Query(const std::string& db,
                                                         const std::string& sql) {
  Conn c(URI(db));
  if (PQstatus(c.pg) != CONNECTION_OK) return pqError("connect", c.pg);
  PGresult* res = PQexec(c.pg, sql.c_str());
  ExecStatusType rc = PQresultStatus(res);
  std::optional<std::string> out;
  if (rc == PGRES_TUPLES_OK && PQntuples(res) > 0 && PQnfields(res) > 0 &&
      !PQgetisnull(res, 0, 0)) {
    out = PQgetvalue(res, 0, 0);
  }
  PQclear(res);
  if (rc != PGRES_TUPLES_OK && rc != PGRES_COMMAND_OK) return pqError(sql.c_str(), c.pg);
  return out;
}

}  // namespace fake
