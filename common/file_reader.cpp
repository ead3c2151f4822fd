/*
 * Opens a path, checks what was opened, and hands back a move-only owner of the descriptor. The
 * type check uses fstat on the descriptor already held, so replacing the path afterwards cannot
 * change which file is read. The whole-file read builds on this owner and relies on its destructor
 * to close the file on each return.
 */
#include "common/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os_error.hpp"

namespace quellon {
namespace {

const char* kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

}  // namespace

Result<InputFile> InputFile::open(const std::string& path, Links links) {
  if (path.find('\0') != std::string::npos) return fail(Error::value("the path contains a NUL byte"));
  // Non-blocking, so that opening a FIFO without a writer returns at once; the check
  // below then refuses it.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    // Saved first, since later calls may overwrite errno.
    const int err = errno;
    return fail(Error::os(err, os_error_text(err)));
  }
  // Owns the descriptor from here on, so the error returns below close it.
  InputFile file(fd, 0);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    return fail(Error::os(err, os_error_text(err)));
  }
  // Opening a folder read-only succeeds, so its error has to be made here.
  if (S_ISDIR(st.st_mode)) return fail(Error::os(EISDIR, os_error_text(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(Error::value(std::string(kind_of(st.st_mode)) + " is not a regular file"));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  file.size_ = static_cast<std::uint64_t>(st.st_size);
  return file;
}

// The source is left with -1, so its destructor closes nothing.
InputFile::InputFile(InputFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}

InputFile& InputFile::operator=(InputFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    size_ = o.size_;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

int InputFile::release() { return std::exchange(fd_, -1); }

Result<std::string> read_whole_file(const std::string& path) {
  QUELLON_TRY(file, InputFile::open(path));
  // The size at opening bounds the read: bytes appended later are left out.
  std::string bytes(static_cast<std::size_t>(file.size()), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(file.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail(Error::os(err, os_error_text(err)));
    }
    // End of file before the expected size; the resize below then drops the unread tail of zeros.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace quellon
