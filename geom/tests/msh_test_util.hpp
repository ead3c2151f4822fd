#pragma once
// Temporary files for the MSH tests.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace quellon::msh::testing {

// A fresh file under /tmp holding `content`, removed with the object.
class TempFile {
 public:
  explicit TempFile(const std::string& content = "") {
    char tmpl[] = "/tmp/quellon_msh_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    ::close(fd);
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempFile() { std::remove(path_.c_str()); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace quellon::msh::testing
