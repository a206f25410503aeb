#include "posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "errors.hpp"

namespace brontix {

namespace {

// What a path that is not a regular file names instead, for the error.
const char *kind_of_file(mode_t mode) {
  if (S_ISFIFO(mode))
    return "a FIFO";
  if (S_ISCHR(mode))
    return "a character device";
  if (S_ISBLK(mode))
    return "a block device";
  if (S_ISSOCK(mode))
    return "a socket";
  return "no file of data";
}

} // namespace

PosixFile::PosixFile(std::string path) : path_(std::move(path)) {
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer. The type is checked on the open
  // descriptor, so the path cannot change between the check and the reads.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd_ < 0)
    throw FileError(errno, path_);
  struct stat st;
  if (::fstat(fd_, &st) != 0) {
    const int error = errno;
    ::close(fd_);
    throw FileError(error, path_);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    if (S_ISDIR(st.st_mode))
      throw FileError(EISDIR, path_);
    throw FileError(EINVAL, path_,
                    std::string("Not a regular file (") + kind_of_file(st.st_mode) + ")");
  }
  size_ = static_cast<uint64_t>(st.st_size);
}

PosixFile::~PosixFile() { ::close(fd_); }

void PosixFile::read_at(uint64_t offset, void *dest, uint64_t bytes) const {
  auto *out = static_cast<unsigned char *>(dest);
  while (bytes > 0) {
    ssize_t got = ::pread(fd_, out, bytes, static_cast<off_t>(offset));
    if (got < 0) {
      if (errno == EINTR)
        continue;
      throw FileError(errno, path_);
    }
    if (got == 0) {
      // The file shrank after its size was read.
      throw ModelError(path_ + ": file ends at byte " + std::to_string(offset) + " while " +
                       std::to_string(bytes) + " more bytes were expected");
    }
    out += got;
    offset += static_cast<uint64_t>(got);
    bytes -= static_cast<uint64_t>(got);
  }
}

} // namespace brontix
