#pragma once
// Buffered output file for the writers of mesh, network and field files. The first
// failure of open, write or flush is kept and returned; later writes do nothing.
#include <cstdio>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace quellon {

class FileWriter {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Creates or truncates the file (mode 0666 before the process mask). The error is
  // ErrorKind::Os with the system's text as message.
  static Result<FileWriter> create(const std::string& path);

  FileWriter(FileWriter&& other) noexcept;
  FileWriter& operator=(FileWriter&& other) noexcept;
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;
  ~FileWriter();  // closes without reporting; call flush() to see errors

  // Appends to the buffer, writing it out whenever it is full.
  Status write(std::string_view bytes);
  // Writes out the buffer and flushes the file.
  Status flush();

 private:
  explicit FileWriter(std::FILE* f) : file_(f) {}
  Status drain();

  std::FILE* file_ = nullptr;
  std::string buffer_;
  int errno_ = 0;
};

}  // namespace quellon
