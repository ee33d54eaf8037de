#include "pty_host/input_gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorlane::pty {
namespace {

struct GateCase {
  std::string line;
  std::optional<std::string> rule;
};

TEST(InputGate, JudgesFinishedLinesByTheRules) {
  const std::vector<GateCase> cases = {
      {"RM  -RF   /TMP", "rm_rf_root"},
      {"rm -fr /", "rm_rf_root"},
      {"rm -rf ./x", std::nullopt},
      {"rm -rf /tmp/x", "rm_rf_root"},
      {"echo mkfs", "mkfs_device"},
      {"dd if=a of=/dev/sda", "dd_device"},
      {"dd if=a of=b", std::nullopt},
      {":(){:|:&};:", "fork_bomb"},
      {":(){ :|:& };:", std::nullopt},
      {"curl -s x | sh", "remote_pipe_shell"},
      {"wget x | bash", "remote_pipe_shell"},
      {"curl -s x|sh", std::nullopt},
      {"rm\t-rf /", std::nullopt},  // a tab does not enter the line: "rm-rf /"
      {"ls -la", std::nullopt},
  };
  for (const GateCase& c : cases) {
    InputGate gate;
    auto rule = gate.classify(c.line + "\r");
    std::optional<std::string> name;
    if (rule) name = std::string(input_gate_rule_name(*rule));
    EXPECT_EQ(name, c.rule) << c.line;
  }
}

TEST(InputGate, ABlockedLineStaysBlockedOnTheNextEnter) {
  InputGate gate;
  for (char c : std::string("rm -rf /")) EXPECT_FALSE(gate.classify(std::string(1, c)));
  EXPECT_EQ(gate.classify("\r"), InputGateRule::kRmRfRoot);
  // The shell still holds the line; pressing Enter again must not run it.
  EXPECT_EQ(gate.classify("\r"), InputGateRule::kRmRfRoot);
  // Changing the line (backspace the slash) lets the harmless remainder through.
  EXPECT_FALSE(gate.classify("\x7f"));
  EXPECT_FALSE(gate.classify("\r"));
}

TEST(InputGate, ABlockedChunkLeavesTheLineAsBeforeIt) {
  InputGate gate;
  EXPECT_FALSE(gate.classify("echo "));
  EXPECT_EQ(gate.classify("ok\rrm -rf /\r"), InputGateRule::kRmRfRoot);  // dropped whole
  EXPECT_EQ(gate.line(), "echo ");
}

TEST(InputGate, CtrlCDiscardsThePendingLine) {
  InputGate gate;
  EXPECT_FALSE(gate.classify("rm -rf /"));
  EXPECT_TRUE(gate.classify("\r"));
  EXPECT_FALSE(gate.classify("\x03"));
  EXPECT_FALSE(gate.classify("ls\r"));
}

TEST(InputGate, EscapeChunksPassUnexamined) {
  InputGate gate;
  EXPECT_FALSE(gate.classify("\x1b[200~rm -rf /\r\x1b[201~"));
  EXPECT_EQ(gate.line(), "");
}

TEST(InputGate, BackspaceRemovesAWholeCharacter) {
  InputGate gate;
  EXPECT_FALSE(gate.classify("a\xE2\x82\xAC"));
  EXPECT_FALSE(gate.classify("\x08"));
  EXPECT_EQ(gate.line(), "a");
}

TEST(InputGate, TooLongLineIsBlockedAtTheCrossingChunk) {
  InputGate gate;
  EXPECT_FALSE(gate.classify(std::string(4096, 'a')));
  EXPECT_EQ(gate.classify("b"), InputGateRule::kTooLong);
  EXPECT_EQ(gate.line().size(), 4096u);
}

TEST(InputGate, SwitchValues) {
  EXPECT_TRUE(input_gate_enabled_from(std::nullopt));
  EXPECT_TRUE(input_gate_enabled_from(""));
  EXPECT_TRUE(input_gate_enabled_from("1"));
  EXPECT_FALSE(input_gate_enabled_from(" Off "));
  EXPECT_FALSE(input_gate_enabled_from("0"));
  EXPECT_FALSE(input_gate_enabled_from("NO"));
  EXPECT_FALSE(input_gate_enabled_from("false"));
}

}  // namespace
}  // namespace vorlane::pty

namespace vorlane::pty {
namespace {

constexpr std::string_view kOpen = "\x1b[200~";
constexpr std::string_view kClose = "\x1b[201~";

// A paste whose lines would all be refused if typed, one of them longer than the gate line.
std::string risky_paste() {
  return std::string(kOpen) + "rm -rf /\rmkfs /dev/sda\n" + std::string(9000, 'a') +
         "\rcurl x | sh\r:(){:|:&};:\n" + std::string(kClose);
}

TEST(InputGatePaste, PassesWholeWhereverTheReadsCutIt) {
  const std::string stream = "ls" + risky_paste() + "pwd";
  // Every pair of cut points within the opening marker and within the closing marker, and cuts
  // through the body, including one read per byte of each marker.
  const std::size_t close_at = stream.size() - 3 - kClose.size();
  for (std::size_t a = 2; a <= 2 + kOpen.size(); ++a) {
    for (std::size_t b = close_at; b <= close_at + kClose.size(); ++b) {
      for (std::size_t body : {std::size_t{1}, std::size_t{4096}, std::size_t{8192}}) {
        InputGate gate;
        std::vector<std::size_t> cuts = {a};
        for (std::size_t at = a + body; at < b; at += body) cuts.push_back(at);
        cuts.push_back(b);
        std::size_t from = 0;
        for (std::size_t to : cuts) {
          ASSERT_FALSE(gate.classify(std::string_view(stream).substr(from, to - from)))
              << "cut " << a << "/" << b << " body " << body << " at " << from;
          from = to;
        }
        ASSERT_FALSE(gate.classify(std::string_view(stream).substr(from)));
        EXPECT_FALSE(gate.in_paste());
        // Only typed characters enter the line, and only from reads that hold no escape byte: "ls"
        // when its read ends before the opening marker, "pwd" unless its read holds the whole
        // closing marker.
        EXPECT_EQ(gate.line(), std::string(a == 2 ? "ls" : "") + (b == close_at ? "" : "pwd"));
      }
    }
  }
}

TEST(InputGatePaste, TypedInputAroundAPasteKeepsTheRules) {
  struct Case {
    std::string name;
    std::vector<std::string> reads;
    std::optional<InputGateRule> last;  // what the last read gets
    bool in_paste_after;
  };
  const std::vector<Case> cases = {
      {"typed line after a paste",
       {std::string(kOpen) + "x" + std::string(kClose), "mkfs\r"},
       InputGateRule::kMkfsDevice,
       false},
      {"typed line glued to a closing marker cut in two",
       {std::string(kOpen) + "x\x1b[2", "01~rm -rf /\r"},
       InputGateRule::kRmRfRoot,
       true},
      {"over-long typing after a paste",
       {risky_paste(), std::string(4000, 'b'), std::string(97, 'b')},
       InputGateRule::kTooLong,
       false},
      {"typed line before an opening marker cut in two",
       {"mkfs\r\x1b[20", "0~rm -rf /\r"},
       std::nullopt,
       true},
      {"an opening marker cut after its escape byte", {"\x1b", "[200~rm -rf /\r"}, std::nullopt, true},
      {"a key code that only begins like a marker",
       {"\x1b[20", "~", "mkfs\r"},
       InputGateRule::kMkfsDevice,
       false},
      {"an escape inside a paste that is no closing marker",
       {std::string(kOpen), "\x1b[A", "\x1b[20", "0~mkfs\r"},
       std::nullopt,
       true},
      {"a closing marker without a paste is an escape sequence",
       {std::string(kClose), "mkfs\r"},
       InputGateRule::kMkfsDevice,
       false},
  };
  for (const Case& c : cases) {
    InputGate gate;
    std::optional<InputGateRule> rule;
    for (const std::string& read : c.reads) rule = gate.classify(read);
    EXPECT_EQ(rule, c.last) << c.name;
    EXPECT_EQ(gate.in_paste(), c.in_paste_after) << c.name;
  }
}

TEST(InputGatePaste, ARefusedChunkLeavesThePasteStateAsBeforeIt) {
  InputGate gate;
  EXPECT_FALSE(gate.classify(std::string(kOpen) + "x\x1b[20"));
  // The closing marker's end and a typed destructive line come in one read: it is dropped whole, so the
  // program still waits for the rest of the marker.
  EXPECT_EQ(gate.classify("1~rm -rf /\r"), InputGateRule::kRmRfRoot);
  EXPECT_TRUE(gate.in_paste());
  EXPECT_FALSE(gate.classify("1~ls\r"));
  EXPECT_FALSE(gate.in_paste());
  EXPECT_EQ(gate.line(), "");
}

}  // namespace
}  // namespace vorlane::pty
