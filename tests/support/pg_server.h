// A private PostgreSQL 15 server for the tests of one build tree, and a
// fresh database for each test.
//
// ctest runs every test as a process of its own, several at a time: the
// first process that asks starts the server, and every process that asks
// while it runs uses the same one, each test with a database of its own. The
// server's cluster lives in a directory of its own under the temporary
// directory (named after the build tree and the user) and listens only on a
// Unix socket there (no TCP); the directory is open to nobody else, so
// connections are trusted without a password. As root the server runs as
// "nobody", since PostgreSQL refuses to run as root. Its default collation
// is ICU's en-US, as on a typical production server, so a text column that
// forgets COLLATE "C" orders differently and shows in the tests.
//
// initdb runs once per build: its result is kept beside the test executable
// (named after the initdb options) and copied for each server.
//
// The end: every process that uses the server holds a shared lock on a file
// in the directory for as long as it lives (the kernel lets go of it however
// the process ends). A watchdog shell, in a session of its own, stops the
// server and removes the directory once nobody has held that lock for two
// seconds. A second lock file, held while a process attaches or the
// watchdog decides, keeps the two from crossing.
//
// Shared() is safe to call from any thread; the other members may be used
// from several threads at once (each call opens its own connection).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/status.h"

namespace fake {

class PgServer {
 public:
  // The server of this build tree, started when there is none; null (with
  // the reason in *why) when it could not start.
  static PgServer* Shared(std::string* why = nullptr);

  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // postgresql:///db?host=<socket dir>&user=<superuser>
  std::string URI(const std::string& db) const;
  // A new empty database (a copy of template1); its name, unique among the
  // processes that share the server.
  core::Result<std::string> CreateDatabase();
  // Drops the database, closing whatever connections it still has.
  core::Status DropDatabase(const std::string& db);

  // Runs sql on a connection of its own to db, outside the code under test.
  core::Status Exec(const std::string& db, const std::string& sql);
  // The first column of the first row; nullopt for NULL or no row.
  core::Result<std::optional<std::string>> Query(const std::string& db, const std::string& sql);

 private:
  PgServer() = default;
  static core::Result<std::unique_ptr<PgServer>> attach();

  std::string dir_;  // the server's directory: cluster, socket, log, locks
  int users_ = -1;   // our shared lock on dir_/users
  std::mutex mu_;
  int databases_ = 0;  // names handed out, guarded by mu_
};

}  // namespace fake
