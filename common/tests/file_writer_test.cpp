// The file writer: files appear whole under their name or not at all; a failed or
// abandoned write leaves the file that was there before.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/file_writer.hpp"

using namespace quellon;
namespace fs = std::filesystem;

namespace {

// A fresh folder removed at the end of the test.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("quellon_file_writer_" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

}  // namespace

TEST(FileWriter, CommitReplacesTheFileWhole) {
  Folder f;
  const fs::path out = f.path / "net.s2p";
  write_text(out, "old\n");
  ::chmod(out.c_str(), 0640);
  {
    auto w = FileWriter::create(out.string());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write("first line\n").ok());
    ASSERT_TRUE(w->write(std::string(3 * FileWriter::kBufferSize, 'x')).ok());  // past the buffer
    EXPECT_EQ(read_all(out), "old\n");  // nothing shows before the commit
    EXPECT_EQ(f.names().size(), 2u);    // the file and its temporary beside it
    ASSERT_TRUE(w->commit().ok());
  }
  EXPECT_EQ(read_all(out), "first line\n" + std::string(3 * FileWriter::kBufferSize, 'x'));
  EXPECT_EQ(f.names(), std::vector<std::string>{"net.s2p"});
  struct stat st;
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // the replaced file's permissions

  // Abandoned without a commit: the old file stays, the temporary goes.
  {
    auto w = FileWriter::create(out.string());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write("half a").ok());
    ASSERT_TRUE(w->flush().ok());
  }
  EXPECT_EQ(read_all(out).substr(0, 11), "first line\n");
  EXPECT_EQ(f.names(), std::vector<std::string>{"net.s2p"});

  // A link is followed: the file it names is replaced, the link stays a link.
  const fs::path link = f.path / "link.s2p";
  fs::create_symlink(out, link);
  {
    auto w = FileWriter::create(link.string());
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write("through the link\n").ok());
    ASSERT_TRUE(w->commit().ok());
  }
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_all(out), "through the link\n");
}

// A series removes what killed writes of its files left in one scan, and its writers
// then skip theirs; a name past the temporary names' room is matched as they cut it.
TEST(FileWriter, StaleTemporariesOfASeriesGoInOneScan) {
  Folder f;
  const std::string folder = f.path.string() + "/";
  const std::string long_name = std::string(240, 'f') + ".vtu";
  const std::string cut = long_name.substr(0, NAME_MAX - 30);
  const std::vector<std::string> stale = {".s_0000.vtu.0123456789abcdef.tmp", ".s.pvd.00000000deadbeef.tmp",
                                          "." + cut + ".0123456789abcdef.tmp"};
  const std::vector<std::string> kept = {".s_0001.vtu.0123456789abcdef.tmp", ".s_0000.vtu.0123456789abcdeX.tmp",
                                         "." + cut.substr(1) + ".0123456789abcdef.tmp"};
  for (const auto& name : stale) write_text(f.path / name, "half");
  for (const auto& name : kept) write_text(f.path / name, "half");
  FileWriter::remove_stale_temps(folder, std::vector<std::string>{"s_0000.vtu", "s.pvd", long_name});
  std::vector<std::string> expect = kept;
  std::sort(expect.begin(), expect.end());
  EXPECT_EQ(f.names(), expect);

  // Past that scan, a writer of the series leaves a stale file of its target alone; a
  // writer on its own removes it.
  write_text(f.path / stale[0], "half");
  for (const auto stale_temps : {FileWriter::StaleTemps::AlreadyRemoved, FileWriter::StaleTemps::Remove}) {
    auto w = FileWriter::create(folder + "s_0000.vtu", stale_temps);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->commit().ok());
    EXPECT_EQ(fs::exists(f.path / stale[0]), stale_temps == FileWriter::StaleTemps::AlreadyRemoved);
  }
}

TEST(FileWriter, SizeLimitLeavesTheOldFile) {
  Folder f;
  const fs::path out = f.path / "mesh.msh";
  const std::string good = "$MeshFormat\n4.1 0 8\n$EndMeshFormat\n";
  write_text(out, good);
  // A file size limit: the writes past it fail with EFBIG (SIGXFSZ ignored).
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit = old_limit;
  limit.rlim_cur = 20000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  Status result;
  {
    auto w = FileWriter::create(out.string());
    ASSERT_TRUE(w.ok());
    for (int i = 0; i < 1000 && result.ok(); ++i) result = w->write(std::string(100, 'n') + "\n");
    if (result.ok()) result = w->commit();
  }
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::Os);
  EXPECT_EQ(result.error().message, "File too large (os error 27)");
  EXPECT_EQ(read_all(out), good);
  EXPECT_EQ(f.names(), std::vector<std::string>{"mesh.msh"});
}

TEST(FileWriter, DevicesInPlaceAndFolderErrors) {
  // A device takes the bytes where it is.
  auto null = FileWriter::create("/dev/null");
  ASSERT_TRUE(null.ok());
  ASSERT_TRUE(null->write("gone").ok());
  EXPECT_TRUE(null->commit().ok());
  EXPECT_TRUE(fs::exists("/dev/null"));
  auto full = FileWriter::create("/dev/full");
  ASSERT_TRUE(full.ok());
  ASSERT_TRUE(full->write("x").ok());
  Status s = full->commit();
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "No space left on device (os error 28)");

  auto missing = FileWriter::create("/nonexistent/dir/out.msh");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "No such file or directory (os error 2)");
  Folder f;
  auto folder = FileWriter::create(f.path.string());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().message, "Is a directory (os error 21)");
}
