// A private PostgreSQL 15 server for one test process, and a fresh database
// for each test.
//
// The server's cluster lives in a temporary directory and listens only on a
// Unix socket there (no TCP); the directory is open to nobody else, so
// connections are trusted without a password. As root the server runs as
// "nobody", since PostgreSQL refuses to run as root. Its default collation is
// ICU's en-US, as on a typical production server, so a text column that
// forgets COLLATE "C" orders differently and shows in the tests.
//
// initdb runs once per build: its result is kept beside the test executable
// (named after the initdb options) and copied for each server. A watchdog
// shell, in a session of its own, holds the read end of a pipe whose write
// end only this process holds; when the process ends, however it ends, the
// pipe closes and the watchdog stops the server and removes the directory.
//
// Shared() is safe to call from any thread; the other members may be used
// from several threads at once (each call opens its own connection).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/status.h"

namespace fake {

class PgServer {
 public:
  // Starts a server; its errors carry what initdb or the server said.
  static core::Result<std::unique_ptr<PgServer>> Start();
  // The process's one server, started on first use and stopped at exit;
  // null (with the reason in *why) when it could not start.
  static PgServer* Shared(std::string* why = nullptr);

  // Stops the server and waits until its directory is gone.
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // postgresql:///db?host=<socket dir>&user=<superuser>
  std::string URI(const std::string& db) const;
  // A new empty database (a copy of template1); its name.
  core::Result<std::string> CreateDatabase();
  // Drops the database, closing whatever connections it still has.
  core::Status DropDatabase(const std::string& db);

  // Runs sql on a connection of its own to db, outside the code under test.
  core::Status Exec(const std::string& db, const std::string& sql);
  // The first column of the first row; nullopt for NULL or no row.
  core::Result<std::optional<std::string>> Query(const std::string& db, const std::string& sql);

  // How long Start took, and how much of it initdb (zero when the kept
  // cluster was copied).
  std::chrono::milliseconds startTime() const { return startTime_; }
  std::chrono::milliseconds initdbTime() const { return initdbTime_; }

 private:
  PgServer() = default;

  std::string dir_;    // the temporary directory: cluster, socket, log
  int watchdog_ = -1;  // write end of the watchdog's pipe
  pid_t watchdogPid_ = -1;
  std::chrono::milliseconds startTime_{0};
  std::chrono::milliseconds initdbTime_{0};
  std::mutex mu_;
  int databases_ = 0;  // names handed out, guarded by mu_
};

}  // namespace fake
