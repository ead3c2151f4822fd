#include "common/file_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/os_error.hpp"

namespace quellon {

Result<FileWriter> FileWriter::create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    int err = errno;
    return fail(Error::os(err, os_error_text(err)));
  }
  std::FILE* f = ::fdopen(fd, "wb");
  if (!f) {
    int err = errno;
    ::close(fd);
    return fail(Error::os(err, os_error_text(err)));
  }
  std::setvbuf(f, nullptr, _IONBF, 0);  // our own buffer does the buffering
  FileWriter w(f);
  w.buffer_.reserve(kBufferSize);
  return w;
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : file_(std::exchange(o.file_, nullptr)), buffer_(std::move(o.buffer_)), errno_(o.errno_) {}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    if (file_) std::fclose(file_);
    file_ = std::exchange(o.file_, nullptr);
    buffer_ = std::move(o.buffer_);
    errno_ = o.errno_;
  }
  return *this;
}

FileWriter::~FileWriter() {
  if (file_) std::fclose(file_);
}

Status FileWriter::drain() {
  if (errno_) return fail(Error::os(errno_, os_error_text(errno_)));
  if (!buffer_.empty()) {
    if (std::fwrite(buffer_.data(), 1, buffer_.size(), file_) != buffer_.size()) {
      errno_ = errno ? errno : EIO;
      return fail(Error::os(errno_, os_error_text(errno_)));
    }
    buffer_.clear();
  }
  return {};
}

Status FileWriter::write(std::string_view bytes) {
  if (errno_) return fail(Error::os(errno_, os_error_text(errno_)));
  if (buffer_.size() + bytes.size() > kBufferSize) {
    QUELLON_TRY_STATUS(drain());
    if (bytes.size() >= kBufferSize) {
      if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
        errno_ = errno ? errno : EIO;
        return fail(Error::os(errno_, os_error_text(errno_)));
      }
      return {};
    }
  }
  buffer_.append(bytes);
  return {};
}

Status FileWriter::flush() {
  QUELLON_TRY_STATUS(drain());
  if (std::fflush(file_) != 0) {
    errno_ = errno ? errno : EIO;
    return fail(Error::os(errno_, os_error_text(errno_)));
  }
  return {};
}

}  // namespace quellon
