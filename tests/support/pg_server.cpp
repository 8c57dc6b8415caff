#include "support/pg_server.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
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
// Once nobody has held a shared lock on "users" for two seconds (checked
// with "lock" held, so no process is attaching meanwhile), or once the
// server has stopped by itself (leaving "exited" behind), it stops the
// server (SIGQUIT: an immediate shutdown, as the cluster goes anyway) and
// removes the directory, "lock" still held: a process that waited for it
// then finds the directory gone and starts afresh. A watchdog whose server
// stopped by itself may get "lock" only after a new server was started in
// the directory: it then leaves both alone ("watchdog" names the newest).
constexpr const char* kWatchdog = R"sh(dir=$1; shift
echo $$ >"$dir/watchdog"
{ "$@" </dev/null >>"$dir/log" 2>&1; : >"$dir/exited"; } &
exec 8<>"$dir/lock" 9<>"$dir/users"
idle=0
while sleep 0.5; do
  [ -e "$dir/exited" ] && break
  flock -x 8
  if flock -x -n 9; then
    idle=$((idle + 1))
    [ "$idle" -ge 4 ] && break
    flock -u 9
  else
    idle=0
  fi
  flock -u 8
done
flock -x 8
[ "$(cat "$dir/watchdog" 2>/dev/null)" = "$$" ] || exit 0
pid=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null) && kill -QUIT "$pid" 2>/dev/null
wait
rm -rf "$dir"
)sh";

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

bool ready(const std::string& dir) {
  if (fs::exists(dir + "/exited")) return false;
  const char* keys[] = {"host", "user", "dbname", nullptr};
  const char* values[] = {dir.c_str(), kSuperuser, "postgres", nullptr};
  return PQpingParams(keys, values, 0) == PQPING_OK;
}

// Whether dir's cluster has a server process: its postmaster.pid names a
// live process.
bool running(const std::string& dir) {
  std::ifstream in(dir + "/data/postmaster.pid");
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Waits while dir's server runs without answering yet (it is starting, or
// its listen queue is full under load); true once it answers.
bool answersSoon(const std::string& dir) {
  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (running(dir) && !fs::exists(dir + "/exited")) {
    if (ready(dir)) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ready(dir);
}

// The directory of this build tree's server: named after the directory of
// the test executables and the user.
std::string sharedDir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : exe.parent_path().string()) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "ferncot-pg-%u-%016llx", static_cast<unsigned>(::geteuid()),
                static_cast<unsigned long long>(h));
  return (fs::temp_directory_path() / name).string();
}

// The cluster in dir/data and the server on it, with its watchdog; returns
// once the server answers. Called with dir/lock held.
core::Status startIn(const std::string& dir, const std::vector<std::string>& asUser) {
  const std::string bin = kBin;
  const std::string data = dir + "/data";
  std::error_code ec;
  for (const char* leftover : {"/data", "/exited", "/log"}) fs::remove_all(dir + leftover, ec);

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
    if (r.status != 0) fs::remove_all(data, ec);  // and make a cluster of our own below
  }
  if (!fs::exists(data)) {
    std::vector<std::string> argv = asUser;
    argv.insert(argv.end(), initdbOptions.begin(), initdbOptions.end());
    argv.insert(argv.end(), {"-D", data});
    auto r = RunCommand(argv);
    if (r.status != 0) return core::Errorf(joined(argv) + ": " + r.out + r.err);
    if (!kept.empty()) {
      // Copied under a name of its own and renamed into place, so a kept
      // cluster is always whole; a process that loses the race drops its copy.
      const std::string tmp = kept.string() + ".tmp-" + std::to_string(::getpid());
      if (RunCommand({"cp", "-a", data, tmp}).status != 0 || ::rename(tmp.c_str(), kept.c_str())) {
        fs::remove_all(tmp, ec);
      }
    }
  }

  std::vector<std::string> server = asUser;
  server.insert(server.end(),
                {bin + "/postgres", "-D", data, "-k", dir, "-c", "listen_addresses=", "-c",
                 "max_connections=200", "-c", "fsync=off", "-c", "synchronous_commit=off", "-c",
                 "full_page_writes=off", "-c", "autovacuum=off", "-c", "shared_buffers=32MB"});
  std::vector<std::string> argv = {"sh", "-c", kWatchdog, "ferncot-pg-watchdog", dir};
  argv.insert(argv.end(), server.begin(), server.end());

  // The watchdog outlives this process: it must hold none of its files (a
  // test's output pipe would keep ctest waiting) and, in a session of its
  // own, no Ctrl-C meant for the tests reaches it.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, "/bin/sh", &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return core::Errorf("spawn the watchdog: " + std::string(strerror(rc)));

  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  while (!ready(dir)) {
    if (fs::exists(dir + "/exited")) {
      return core::Errorf("the server stopped while starting: " + readFile(dir + "/log"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return core::Errorf("the server did not start in time: " + readFile(dir + "/log"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return core::OkStatus();
}

}  // namespace

core::Result<std::unique_ptr<PgServer>> PgServer::attach() {
  if (!fs::exists(std::string(kBin) + "/postgres")) {
    return core::Errorf(std::string(kBin) +
                        "/postgres is missing: install postgresql-15 (scripts/deps.sh test)");
  }
  const std::string dir = sharedDir();
  // The socket's path must fit a sockaddr_un.
  if (dir.size() + std::strlen("/.s.PGSQL.5432") >= 108) {
    return core::Errorf("socket directory " + dir + " is too long; set TMPDIR shorter");
  }
  std::vector<std::string> asUser;
  passwd* pw = nullptr;
  if (::geteuid() == 0) {
    pw = ::getpwnam("nobody");
    if (!pw) return core::Errorf("running as root, and there is no user nobody to run the server");
    asUser = {"setpriv", "--reuid=" + std::to_string(pw->pw_uid),
              "--regid=" + std::to_string(pw->pw_gid), "--clear-groups", "--"};
  }
  const std::string lockPath = dir + "/lock";
  for (int attempt = 0; attempt < 100; attempt++) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return core::Errorf("mkdir " + dir + ": " + strerror(errno));
    }
    if (pw && ::chown(dir.c_str(), pw->pw_uid, pw->pw_gid) != 0 && errno != ENOENT) {
      return core::Errorf("chown " + dir + ": " + strerror(errno));
    }
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) continue;  // the watchdog removed the directory meanwhile
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    // The lock is ours only if its file is still the directory's.
    struct stat held {
    }, named{};
    if (::fstat(lock, &held) != 0 || ::stat(lockPath.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(lock);
      continue;
    }
    // A server that runs but did not answer this moment is waited for: a
    // new cluster started over its live one would take both down.
    if (!ready(dir) && !answersSoon(dir)) {
      if (running(dir)) {
        ::close(lock);
        return core::Errorf("the server in " + dir + " runs but does not answer");
      }
      if (auto st = startIn(dir, asUser); !st.ok()) {
        ::close(lock);
        return st;
      }
    }
    std::unique_ptr<PgServer> s(new PgServer());
    s->dir_ = dir;
    s->users_ = ::open((dir + "/users").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (s->users_ < 0 || ::flock(s->users_, LOCK_SH) != 0) {
      std::string why = strerror(errno);
      ::close(lock);
      return core::Errorf("lock " + dir + "/users: " + why);
    }
    ::close(lock);
    return s;
  }
  return core::Errorf("could not attach to a server in " + dir);
}

PgServer* PgServer::Shared(std::string* why) {
  static std::once_flag once;
  static std::unique_ptr<PgServer> server;
  static std::string failure;
  std::call_once(once, [] {
    auto r = attach();
    if (r.ok()) {
      server = std::move(*r);
    } else {
      failure = r.status().message();
    }
  });
  if (!server && why) *why = failure;
  return server.get();
}

// Letting go of the shared lock is all: the watchdog stops the server once
// no process holds it.
PgServer::~PgServer() {
  if (users_ >= 0) ::close(users_);
}

std::string PgServer::URI(const std::string& db) const {
  return "postgresql:///" + db + "?host=" + escapeQuery(dir_) + "&user=" + kSuperuser;
}

core::Result<std::string> PgServer::CreateDatabase() {
  // The process id and the start time tell this process from every other
  // one that used the server, even one with the same id that crashed and
  // left its databases behind.
  static const std::string prefix =
      "t" + std::to_string(::getpid()) + "_" +
      std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
  std::string name;
  {
    std::lock_guard lk(mu_);
    name = prefix + "_" + std::to_string(++databases_);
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
