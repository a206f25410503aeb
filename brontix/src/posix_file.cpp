#include "posix_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "errors.hpp"

namespace brontix {

PosixFile::PosixFile(std::string path) : path_(std::move(path)) {
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0)
    throw FileError(errno, path_);
  struct stat st;
  int error = ::fstat(fd_, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error != 0) {
    ::close(fd_);
    throw FileError(error, path_);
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
