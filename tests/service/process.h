// Runs the service binary as a child process for start-up and shutdown
// tests: a clean environment, standard error captured line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace service_test {

class ServiceProcess {
 public:
  // Starts FERNCOT_BINARY in dir with exactly these variables (plus PATH and
  // HOME); its standard output and error are captured. The service is killed
  // when the thread that started it ends, so start it on the test's own.
  ServiceProcess(const std::string& dir, const std::map<std::string, std::string>& env);
  ~ServiceProcess();

  // Waits for a stderr line containing text; true when seen in time.
  bool WaitForLine(const std::string& text, std::chrono::milliseconds timeout);
  // Waits for the exit status (or the signal as 128+n); nullopt on timeout.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  void Signal(int sig);
  std::vector<std::string> Lines();

 private:
  void ReadLoop();

  pid_t pid_ = -1;
  int errFd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// A fresh temporary directory, removed when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// A port on 127.0.0.1 held by a listening socket of this process while it
// lives, so that a service told to listen there fails.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  bool ok() const { return port_ > 0; }
  // "127.0.0.1:<port>"
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// One HTTP/1.1 request to 127.0.0.1:port with a bearer token; the status
// and the body of the answer, status 0 when there was none.
struct HttpAnswer {
  int status = 0;
  std::string body;
};
// headers: further "Name: value" lines.
HttpAnswer HttpCall(int port, const std::string& method, const std::string& path,
                    const std::string& token, const std::string& body = "",
                    const std::vector<std::string>& headers = {});

}  // namespace service_test
