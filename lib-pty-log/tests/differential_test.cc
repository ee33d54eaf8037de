// The differential check (fuzz/differential.h) as a table: the transcripts and seeded generated drawings,
// each read whole and in seeded random splittings, and every input of the corpus folder (inputs the
// fuzzer found failing once, and the ones kept for their shapes). An input that fails is written out in
// the fuzzer's form, ready to join the corpus folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "differential.h"
#include "seeds.h"

namespace vorlane::pty_log::differential {
namespace {

constexpr int kSplittingsPerTranscript = 40;
constexpr int kGeneratedDrawings = 1000;
constexpr int kSplittingsPerDrawing = 6;
constexpr std::size_t kLengthBytes = 600;

std::string random_bytes(std::mt19937& gen, std::size_t n) {
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Checks `input` (the fuzzer's form); a failure is written to a file named for it and reported.
void expect_passes(const std::string& input, int& failures) {
  const std::optional<std::string> failed = check_input(input);
  if (!failed) return;
  if (++failures > 3) return;
  const auto path = std::filesystem::temp_directory_path() /
                    ("pty-log-differential-" + std::to_string(std::hash<std::string>{}(input)));
  std::ofstream(path, std::ios::binary) << input;
  ADD_FAILURE() << *failed << "\ninput written to " << path.string();
}

TEST(Differential, TranscriptsReadInRandomPiecesStoreWhatTheWholeOutputStores) {
  std::mt19937 gen(63);
  int failures = 0;
  for (std::size_t index = 0; index < transcripts().size(); ++index) {
    for (int i = 0; i < kSplittingsPerTranscript; ++i) {
      std::string input = {'\0', static_cast<char>(index)};
      input += random_bytes(gen, kLengthBytes);
      expect_passes(input, failures);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Differential, GeneratedDrawingsReadInRandomPiecesStoreNoPartOfAHeader) {
  std::mt19937 gen(630);
  int failures = 0;
  for (int drawing = 0; drawing < kGeneratedDrawings; ++drawing) {
    const std::string choices = random_bytes(gen, kChoiceBytes);
    for (int i = 0; i < kSplittingsPerDrawing; ++i) {
      std::string input = "\x01" + choices + random_bytes(gen, kLengthBytes);
      expect_passes(input, failures);
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(Differential, CorpusFolderInputsPass) {
  int count = 0;
  int failures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(build_paths::kPtyLogDifferentialCorpus)) {
    if (!entry.is_regular_file()) continue;
    std::ostringstream bytes;
    bytes << std::ifstream(entry.path(), std::ios::binary).rdbuf();
    SCOPED_TRACE(entry.path().filename().string());
    expect_passes(bytes.str(), failures);
    ++count;
  }
  EXPECT_GT(count, 0);
  EXPECT_EQ(failures, 0);
}

// The generated drawings hold what the oracle is about: complete headers, some parted by a status line,
// calls holding bracket pairs (some wrapped after an inner ")"), rows redrawn in place and by changed
// cells, and old blocks left below the live region.
TEST(Differential, GeneratedDrawingsDrawWhatRealRenderersDraw) {
  std::mt19937 gen(631);
  int with_headers = 0;
  int parted = 0;
  int bracket_pairs = 0;
  int wrapped_after_a_pair = 0;
  int in_place = 0;
  int old_blocks = 0;
  for (int drawing = 0; drawing < 300; ++drawing) {
    const Drawing d = generate_drawing(random_bytes(gen, kChoiceBytes));
    if (!d.declared.empty()) ++with_headers;
    if (d.bytes.find("\x1b"
                     "7") != std::string::npos)
      ++parted;
    if (d.bytes.find("$(") != std::string::npos || d.bytes.find("(draft)") != std::string::npos)
      ++bracket_pairs;
    if (std::any_of(d.declared.begin(), d.declared.end(), [](const HeaderAndTarget& h) {
          return h.first.find(')') != std::string::npos && h.first.back() != ')';
        }))
      ++wrapped_after_a_pair;
    if (d.bytes.find("\x1b[K") != std::string::npos) ++in_place;
    if (d.bytes.find("  cc file1.o") != std::string::npos) ++old_blocks;
  }
  EXPECT_GT(with_headers, 200);
  EXPECT_GT(parted, 100);
  EXPECT_GT(bracket_pairs, 100);
  EXPECT_GT(wrapped_after_a_pair, 5);
  EXPECT_GT(in_place, 100);
  EXPECT_GT(old_blocks, 50);
}

}  // namespace
}  // namespace vorlane::pty_log::differential
