// http::Reader: a byte stream read once, front to back, that a request body
// can be pulled from: an open reply body (BodyStream, client.h) or a local
// file (FileReader). A Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/status.h"

namespace http {

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to n bytes into buf: their count, 0 at the end, or an error.
  virtual core::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A regular file opened for reading, with the size it had when opened.
class FileReader final : public Reader {
 public:
  // Errors name the operation and the path: "open PATH: No such file or directory".
  static core::Result<std::unique_ptr<FileReader>> Open(const std::string& path);
  ~FileReader() override;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  core::Result<size_t> Read(char* buf, size_t n) override;
  int64_t size() const { return size_; }

 private:
  FileReader(int fd, int64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)) {}
  int fd_;
  int64_t size_;
  std::string path_;
};

}  // namespace http
