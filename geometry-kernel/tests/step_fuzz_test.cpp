// Hostile STEP text: every truncation of gmsh-written files and seeded mutations of
// them (flipped bytes, runs of '(', cut and doubled lines, numbers beyond the doubles)
// end in a positioned error or an instance map with its units, never a crash or hang;
// the decoded entities of cut and mutated assemblies end in a model or an error.
// The sanitizer build runs these too.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/tests/support/source_dir.hpp"
#include "geometry-kernel/step/exchange_file.hpp"
#include "geometry-kernel/step/reader.hpp"
#include "geometry-kernel/step/topology.hpp"
#include "geometry-kernel/step/units.hpp"

using namespace tessark;

namespace {

// The gmsh files of tests/gmsh_step.py, written once for this program; empty when
// gmsh is not at hand.
const std::vector<std::string>& gmsh_files() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    const std::string source = quellon::test_support::source_dir();
    char dir_template[] = "/tmp/quellon_step_XXXXXX";
    if (!mkdtemp(dir_template)) return out;
    const std::string dir = dir_template;
    const std::string cmd =
        std::string(QUELLON_PYTHON) + " " + source + "/tests/gmsh_step.py " + dir + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) == 0)
      for (const char* name : {"fused.step", "grid.step"}) {
        std::stringstream text;
        text << std::ifstream(dir + "/" + name, std::ios::binary).rdbuf();
        out.push_back(text.str());
      }
    std::system(("rm -rf " + dir).c_str());
    return out;
  }();
  return files;
}

// Parses the text and, when it reads, resolves its units: the outcome must be a
// map or an error placed within the text.
Part21Result<Part21File> expect_sound(const std::string& text, const std::string& what) {
  auto file = part21::parse(text);
  if (!file) {
    EXPECT_FALSE(file.error().message.empty()) << what;
    EXPECT_LE(file.error().position, text.size()) << what;
    return file;
  }
  const auto refs = step::context_unit_refs(*file);
  for (const char* kind : {"LENGTH_UNIT", "PLANE_ANGLE_UNIT"}) {
    auto factor = step::resolve_unit(*file, refs, kind, 1.0);
    if (factor) { EXPECT_TRUE(*factor > 0.0 && std::isfinite(*factor)) << what; }
    else EXPECT_TRUE(file->contains(factor.error().id)) << what;
  }
  return file;
}

TEST(StepFuzz, EveryTruncation) {
  const auto& files = gmsh_files();
  if (files.empty()) GTEST_SKIP() << "gmsh is not available";
  const std::string& text = files[0];
  const std::size_t end = text.find("ENDSEC;", text.find("DATA;")) + 6;
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const auto file = expect_sound(text.substr(0, n), "cut at " + std::to_string(n));
    ASSERT_EQ(file.ok(), n >= end) << n;
  }
}

// One random change of the text.
void mutate(std::string& text, std::mt19937_64& rng) {
  auto at = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  const std::size_t pos = at(text.size());
  // a random line: [begin, end) with its line feed
  auto line = [&]() {
    const std::size_t b = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    const std::size_t begin = b == std::string::npos || pos == 0 ? 0 : b + 1;
    const std::size_t e = text.find('\n', pos);
    return std::pair{begin, e == std::string::npos ? text.size() : e + 1};
  };
  switch (at(5)) {
    case 0:  // a flipped byte
      if (!text.empty()) text[std::min(pos, text.size() - 1)] ^= static_cast<char>(1 + at(254));
      break;
    case 1:  // a random byte of a file's alphabet
      text.insert(pos, 1, "()#=;,'\"$*./ E-+0123456789AZ_\n"[at(30)]);
      break;
    case 2:  // a run of '(', beyond the nesting cap or not
      text.insert(pos, at(1) ? at(300) : 1000 + at(100'000), '(');
      break;
    case 3: {  // a line cut out
      auto [b, e] = line();
      text.erase(b, e - b);
      break;
    }
    case 4: {  // a line doubled: its instance id repeats
      auto [b, e] = line();
      text.insert(b, text.substr(b, e - b));
      break;
    }
    default:  // a number beyond the doubles, or below them
      text.insert(pos, at(1) ? "1E999" : "-1.5E-400");
      break;
  }
}

TEST(StepFuzz, SeededMutations) {
  const auto& files = gmsh_files();
  if (files.empty()) GTEST_SKIP() << "gmsh is not available";
  std::mt19937_64 rng(59);
  for (int round = 0; round < 10'000; ++round) {
    std::string text = files[round % files.size()];
    const int changes = 1 + round % 3;
    for (int k = 0; k < changes; ++k) mutate(text, rng);
    (void)expect_sound(text, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

// The cadquery assemblies beside the tests and the gmsh files.
std::vector<std::string> assembly_files() {
  std::vector<std::string> out = gmsh_files();
  const std::string source = quellon::test_support::source_dir();
  for (const char* name : {"translated.step", "rotated.step", "nested.step", "twice.step"}) {
    std::stringstream text;
    text << std::ifstream(std::string(source) + "/geometry-kernel/tests/step_files/" + name, std::ios::binary).rdbuf();
    out.push_back(text.str());
  }
  return out;
}

// Parses and decodes the text: an error with its message, or a model whose solids
// list faces it holds.
void expect_sound_decode(const std::string& text, const std::string& what) {
  auto file = part21::parse(text);
  if (!file) return;
  StepDecoder decoder(*file);
  auto decoded = step::decode_entities(decoder);
  if (!decoded) {
    EXPECT_FALSE(decoded.error().message.empty()) << what;
    return;
  }
  for (const StepBrepSolid& solid : decoder.brep.solids)
    for (std::size_t f : solid.faces) ASSERT_LT(f, decoder.brep.faces.size()) << what;
}

// The data section cut after every third instance line (the section closed there),
// so that instances go missing from the end.
TEST(StepFuzz, CutAssembliesDecodeOrFail) {
  const auto files = assembly_files();
  if (files.empty()) GTEST_SKIP() << "no files";
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string& text = files[k];
    std::size_t line = text.find("DATA;");
    for (int n = 0; line != std::string::npos; ++n) {
      line = text.find(";\n", line + 1);
      if (n % 3 == 0 && line != std::string::npos)
        expect_sound_decode(text.substr(0, line + 2) + "ENDSEC;\n", fmt::format("file {} cut at {}", k, line));
      if (HasFailure()) return;
    }
  }
}

TEST(StepFuzz, MutatedAssembliesDecodeOrFail) {
  const auto files = assembly_files();
  if (files.empty()) GTEST_SKIP() << "no files";
  std::mt19937_64 rng(61);
  for (int round = 0; round < 3'000; ++round) {
    std::string text = files[round % files.size()];
    const int changes = 1 + round % 3;
    for (int k = 0; k < changes; ++k) mutate(text, rng);
    expect_sound_decode(text, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

// Rounds of the whole-read fuzzing: a few hundred in the test run, more through
// QUELLON_STEP_FUZZ_ROUNDS (10000 for a thorough pass).
int whole_read_rounds(int usual) {
  const char* given = std::getenv("QUELLON_STEP_FUZZ_ROUNDS");
  return given ? std::max(1, std::atoi(given)) : usual;
}

// Reads the text to the end: one error text of the reader's three forms, or solids
// whose triangles name their faces.
void expect_sound_read(const std::string& text, const std::string& what) {
  const auto file = step::read_step(text);
  if (!file) {
    const std::string& e = file.error();
    EXPECT_TRUE(e.rfind("at byte ", 0) == 0 || e.rfind("#", 0) == 0 ||
                e == "no solid (MANIFOLD_SOLID_BREP) in the file")
        << what << ": " << e;
    return;
  }
  for (const StepSolid& s : file->solids) {
    ASSERT_EQ(s.solid.triangles.size(), s.solid.triangle_faces.size()) << what;
    for (std::uint32_t f : s.solid.triangle_faces) ASSERT_LT(f, s.solid.carriers.size()) << what;
  }
}

// Every file's data section cut after its n-th instance line and closed there, for n
// at a stride that gives each file about `cuts` reads.
TEST(StepFuzz, CutFilesReadToSolidsOrOneText) {
  const auto files = assembly_files();
  if (files.empty()) GTEST_SKIP() << "no files";
  const int cuts = whole_read_rounds(40);
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::string& text = files[k];
    std::vector<std::size_t> ends;
    for (std::size_t line = text.find(";\n", text.find("DATA;")); line != std::string::npos;
         line = text.find(";\n", line + 1))
      ends.push_back(line + 2);
    const std::size_t stride = std::max<std::size_t>(1, ends.size() / static_cast<std::size_t>(cuts));
    for (std::size_t n = 0; n < ends.size(); n += stride)
      expect_sound_read(text.substr(0, ends[n]) + "ENDSEC;\n", fmt::format("file {} cut at {}", k, ends[n]));
    if (HasFailure()) return;
  }
}

TEST(StepFuzz, MutatedFilesReadToSolidsOrOneText) {
  const auto files = assembly_files();
  if (files.empty()) GTEST_SKIP() << "no files";
  std::mt19937_64 rng(67);
  const int rounds = whole_read_rounds(300);
  for (int round = 0; round < rounds; ++round) {
    std::string text = files[round % files.size()];
    const int changes = 1 + round % 3;
    for (int k = 0; k < changes; ++k) mutate(text, rng);
    expect_sound_read(text, "round " + std::to_string(round));
    if (HasFailure()) break;
  }
}

// The unchanged files read, with their millimetres.
TEST(StepFuzz, GmshFilesRead) {
  const auto& files = gmsh_files();
  if (files.empty()) GTEST_SKIP() << "gmsh is not available";
  for (const std::string& text : files) {
    auto file = part21::parse(text);
    ASSERT_TRUE(file.ok()) << file.error().message;
    EXPECT_FALSE(file->ids_of_type("MANIFOLD_SOLID_BREP").empty());
    EXPECT_EQ(*step::resolve_unit(*file, step::context_unit_refs(*file), "LENGTH_UNIT", 1.0), 0.001);
  }
}

}  // namespace
