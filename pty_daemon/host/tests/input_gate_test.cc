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
