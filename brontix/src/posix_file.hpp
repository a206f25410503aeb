// A read-only file handle whose failures carry errno and path (FileError).
#pragma once

#include <cstdint>
#include <string>

namespace brontix {

class PosixFile {
public:
  // Opens a regular file for reading; a directory is refused with EISDIR, anything else that is
  // not a regular file (a FIFO, a device) with EINVAL at once, without waiting on it.
  explicit PosixFile(std::string path);
  ~PosixFile();
  PosixFile(const PosixFile &) = delete;
  PosixFile &operator=(const PosixFile &) = delete;

  const std::string &path() const { return path_; }
  uint64_t size() const { return size_; }

  // Reads exactly `bytes` bytes at `offset`; a file that ends early is a ModelError.
  void read_at(uint64_t offset, void *dest, uint64_t bytes) const;

private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

} // namespace brontix
