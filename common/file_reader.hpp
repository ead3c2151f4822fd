#pragma once
// Opening an input file safely: only a regular file is read. A FIFO, a device such as
// /dev/zero or a socket would block the reader, never end or end half-way; a path with
// a NUL byte would be cut short by the system and name another file.
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace quellon {

class InputFile {
 public:
  // Whether a symbolic link as the last part of the path is followed (a user's input
  // file) or refused (a cache file that someone else could have planted).
  enum class Links { Follow, Refuse };

  // Opens `path` for reading. Errors: ErrorKind::Value "the path contains a NUL byte"
  // and "{what} is not a regular file" (a FIFO, a character device, ...), ErrorKind::Os
  // with the system's text for everything the system refuses (a folder is EISDIR, a
  // refused link ELOOP).
  static Result<InputFile> open(const std::string& path, Links links = Links::Follow);

  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  int fd() const { return fd_; }
  // The size when opened, in bytes.
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over to the caller, who closes it.
  int release();

 private:
  InputFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// The whole content of the regular file at `path` (errors as InputFile::open; a read
// failure is ErrorKind::Os with the system's text). A file that shrinks while read
// gives the bytes read.
Result<std::string> read_whole_file(const std::string& path);

}  // namespace quellon
