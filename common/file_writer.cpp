#include "common/file_writer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "common/os_error.hpp"

namespace quellon {
namespace {

Error os_error(int err) { return Error::os(err, os_error_text(err)); }

// The folder part of a path ("" for a bare name) and the name part.
std::pair<std::string, std::string> split_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// The file a symbolic link at `path` leads to, or `path` itself.
std::string resolved(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // a dangling link: it is replaced
  std::string out(real);
  std::free(real);
  return out;
}

std::uint64_t random_word() {
  std::uint64_t x = 0;
  if (::getrandom(&x, sizeof x, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof x)) {
    // No entropy yet (early boot): the address of a local and the process id differ
    // enough between concurrent writers, and O_EXCL catches the rest.
    x = reinterpret_cast<std::uintptr_t>(&x) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
  }
  return x;
}

// The longest target name a temporary name keeps whole: room for the dot, the random
// part and the suffix within the longest file name.
constexpr std::size_t kLongestTempTarget = NAME_MAX - 30;

// The target name in `entry` when it is a temporary name of ours,
// ".{name}.{16 hex digits}.tmp"; nothing otherwise.
std::optional<std::string_view> temp_target(std::string_view entry) {
  constexpr std::size_t kHex = 16;
  if (entry.size() < 1 + 1 + kHex + 4 || entry[0] != '.' || !entry.ends_with(".tmp")) return std::nullopt;
  const std::size_t dot = entry.size() - 4 - kHex - 1;
  if (entry[dot] != '.') return std::nullopt;
  for (char c : entry.substr(dot + 1, kHex))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  return entry.substr(1, dot - 1);
}

// Removes the temporary files of earlier writes to the targets `is_target` accepts that
// were killed before they could remove them: only our own regular files of that exact
// name pattern, and only those no live writer holds (each writer keeps a lock on its
// file while it writes).
template <class IsTarget>
void remove_stale_temps_in(const std::string& folder, const IsTarget& is_target, const std::string& own) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) {
    const std::optional<std::string_view> target = temp_target(e->d_name);
    if (!target || !is_target(*target)) continue;
    const std::string temp = folder + e->d_name;
    if (temp == own) continue;
    const int fd = ::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlink(temp.c_str());
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

void FileWriter::remove_stale_temps(const std::string& folder, std::span<const std::string> names) {
  std::unordered_set<std::string_view> targets;
  for (const std::string& name : names)
    targets.insert(std::string_view(name).substr(0, kLongestTempTarget));
  remove_stale_temps_in(folder, [&](std::string_view target) { return targets.contains(target); }, "");
}

Result<FileWriter> FileWriter::create(const std::string& path, StaleTemps stale) {
  const std::string target = resolved(path);
  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    // A device or FIFO takes the bytes in place; a folder refuses them (EISDIR).
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return fail(os_error(errno));
    return FileWriter(fd, "", target);
  }
  auto [folder, name] = split_path(target);
  if (name.size() > kLongestTempTarget) name.resize(kLongestTempTarget);
  for (int attempt = 0;; ++attempt) {
    std::string temp = fmt::format("{}.{}.{:016x}.tmp", folder, name, random_word());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST && attempt < 16) continue;
      return fail(os_error(errno));
    }
    // The replaced file's permissions carry over, as they did when it was overwritten.
    if (exists) (void)::fchmod(fd, st.st_mode & 07777);
    // Held until the file is closed: a write that is still running is not stale.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    if (stale == StaleTemps::Remove || target != path)
      remove_stale_temps_in(folder, [&](std::string_view t) { return t == name; }, temp);
    FileWriter w(fd, std::move(temp), target);
    w.buffer_.reserve(kBufferSize);
    return w;
  }
}

FileWriter::FileWriter(FileWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      temp_(std::move(o.temp_)),
      target_(std::move(o.target_)),
      buffer_(std::move(o.buffer_)),
      errno_(o.errno_) {
  o.temp_.clear();
}

FileWriter& FileWriter::operator=(FileWriter&& o) noexcept {
  if (this != &o) {
    abandon();
    fd_ = std::exchange(o.fd_, -1);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
    target_ = std::move(o.target_);
    buffer_ = std::move(o.buffer_);
    errno_ = o.errno_;
  }
  return *this;
}

FileWriter::~FileWriter() { abandon(); }

void FileWriter::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Status FileWriter::failed(int err) {
  if (errno_ == 0) errno_ = err ? err : EIO;
  return fail(os_error(errno_));
}

Status FileWriter::write_out(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status FileWriter::flush() {
  if (errno_) return failed(errno_);
  if (fd_ < 0) return failed(EBADF);
  QUELLON_TRY_STATUS(write_out(buffer_));
  buffer_.clear();
  return {};
}

Status FileWriter::write(std::string_view bytes) {
  if (errno_) return failed(errno_);
  if (buffer_.size() + bytes.size() > kBufferSize) {
    QUELLON_TRY_STATUS(flush());
    if (bytes.size() >= kBufferSize) return write_out(bytes);
  }
  buffer_.append(bytes);
  return {};
}

Status FileWriter::commit(Durability durability) {
  Status written = flush();
  if (written && !temp_.empty() && durability == Durability::Synced && ::fsync(fd_) != 0) written = failed(errno);
  if (fd_ >= 0) {
    const int closed = ::close(fd_);
    fd_ = -1;
    if (written && closed != 0 && errno != EINTR) written = failed(errno);
  }
  if (written && !temp_.empty() && ::rename(temp_.c_str(), target_.c_str()) != 0) written = failed(errno);
  if (written) temp_.clear();
  abandon();
  return written;
}

}  // namespace quellon
