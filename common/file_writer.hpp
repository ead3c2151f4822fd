#pragma once
// Buffered output file for the writers of mesh, network, dump and field files. The
// bytes go to a temporary file beside the target, which commit() renames over it once
// everything is written: a failed or abandoned write (a full disk, a size limit, an
// error of the caller) leaves whatever was at the path before untouched and removes
// its temporary file. The first failure of a write is kept and returned; later writes
// do nothing.
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quellon {

class FileWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Starts the file `path`: a new temporary file ".{name}.{random}.tmp" in its folder
  // (mode 0666 before the process mask, or the mode of the regular file it will
  // replace). A symbolic link at `path` is followed, so the file it names is replaced.
  // A path that names something other than a regular file (a device, a FIFO) is written
  // in place, as there is nothing to rename over. The temporary files that earlier
  // writes to the same path left when they were killed (ours, of that pattern, held by
  // no live writer) are removed. The error is ErrorKind::Os with the system's text as
  // message.
  // Remove scans the folder for those stale files; AlreadyRemoved skips the scan, for a
  // series of files after remove_stale_temps() (a target reached through a symbolic
  // link is scanned for all the same).
  enum class StaleTemps { Remove, AlreadyRemoved };
  static Result<FileWriter> create(const std::string& path, StaleTemps stale = StaleTemps::Remove);

  // The stale temporary files of every target in `names` (file names in `folder`, which
  // is "" or ends in '/'), in one scan of the folder: a scan per file of a long series
  // would read the growing folder once per file.
  static void remove_stale_temps(const std::string& folder, std::span<const std::string> names);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();  // without commit(): closes and removes the temporary file

  // Appends to the buffer, writing it out whenever it is full (large pieces directly).
  Status write(std::string_view bytes);
  // Writes out the buffer.
  Status flush();
  // Whether commit() waits for the bytes to reach the disk before the rename. Files
  // that must survive a crash whole (networks, meshes, dumps) are synced; a long series
  // of view frames, which a rerun rewrites, is not: a sync per file would dominate it.
  enum class Durability { Synced, Unsynced };

  // Writes out the buffer, syncs (when Synced) and closes the file, then renames it to
  // the path. On failure the temporary file is removed and the path keeps what it held.
  Status commit(Durability durability = Durability::Synced);

 private:
  FileWriter(int fd, std::string temp, std::string target) : fd_(fd), temp_(std::move(temp)), target_(std::move(target)) {}
  Status failed(int err);
  Status write_out(std::string_view bytes);
  void abandon();

  int fd_ = -1;
  std::string temp_;    // empty when the target is written in place
  std::string target_;
  std::string buffer_;
  int errno_ = 0;
};

}  // namespace quellon
