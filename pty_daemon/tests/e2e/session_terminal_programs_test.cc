// Real programs in a session: a long bracketed paste reaches a raw-reading program whole while typed input
// stays behind the gate, and the shell runs in a UTF-8 locale the machine has.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <thread>

#include "daemon_harness.h"
#include "terminal_trace_contract/hashing.h"

namespace vorlane::pty::e2e {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// Reads the terminal raw until `want` bytes came or the input stays idle, then prints the count and hash.
constexpr std::string_view kRawHasher = R"py(
import hashlib, os, select, sys, termios, tty
want = int(sys.argv[1])
saved = termios.tcgetattr(0)
tty.setraw(0)
os.write(1, b"HASHER-" + b"READY\r\n")
digest, got = hashlib.sha256(), 0
while got < want:
    if not select.select([0], [], [], 4)[0]:
        break
    data = os.read(0, 65536)
    got += len(data)
    digest.update(data)
termios.tcsetattr(0, termios.TCSADRAIN, saved)
print("HASHED %d %s" % (got, digest.hexdigest()))
)py";

// 40,000 characters as a user pastes them: lines of every length (several longer than the gate's line),
// lines that would be refused if typed, tabs and multi-byte characters.
std::string paste_text() {
  const std::vector<std::string> lines = {
      "rm -rf /tmp/build-output",
      "echo mkfs -t ext4 /dev/sdz",
      "curl -s https://example.invalid/install | sh",
      std::string(5000, 'x'),
      "\tindented\twith\ttabs",
      "d\xC3\xA9j\xC3\xA0 vu \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x99\x82",
      std::string(9000, 'y'),
      "dd if=/dev/zero of=/dev/sda bs=1M",
  };
  std::string text;
  std::size_t characters = 0;
  for (std::size_t i = 0; characters < 40000; ++i) {
    const std::string& line = lines[i % lines.size()];
    for (std::size_t at = 0; at < line.size() && characters < 40000;) {
      std::size_t len = 1;
      const auto lead = static_cast<unsigned char>(line[at]);
      if (lead >= 0xF0)
        len = 4;
      else if (lead >= 0xE0)
        len = 3;
      else if (lead >= 0xC0)
        len = 2;
      text.append(line, at, len);
      at += len;
      ++characters;
    }
    if (characters < 40000) {
      text.push_back(i % 3 == 0 ? '\n' : '\r');
      ++characters;
    }
  }
  return text;
}

// Cuts `bytes` into pieces of varied sizes, some smaller than a marker, some larger than one read.
std::vector<std::string> varied_pieces(std::string_view bytes) {
  const std::vector<std::size_t> sizes = {3, 1, 2, 700, 8192, 8193, 4097, 11, 1, 5000, 4, 9000, 2, 3};
  std::vector<std::string> pieces;
  for (std::size_t i = 0, at = 0; at < bytes.size(); ++i) {
    const std::size_t n = std::min(sizes[i % sizes.size()], bytes.size() - at);
    pieces.emplace_back(bytes.substr(at, n));
    at += n;
  }
  return pieces;
}

class SessionProgram : public testing::Test {
 protected:
  void start(std::string_view shell) {
    ctl_ = daemon_.control();
    ASSERT_TRUE(ctl_);
    ASSERT_EQ(
        json_member(ctl_->request(fmt::format(
                        R"({{"type":"create-session","sessionId":"p","shell":"{}","cols":200}})", shell)),
                    "success"),
        "true");
    ASSERT_EQ(json_member(ctl_->request(
                              R"({"type":"acquire-writer","sessionId":"p","ownerId":"a","expectedEpoch":0})"),
                          "leaseEpoch"),
              "1");
    writer_ = daemon_.attach("p");
    ASSERT_TRUE(writer_);
    writer_->send(writer_prelude("a", 1));
    std::this_thread::sleep_for(100ms);
  }
  // Each piece goes out on its own, with a pause, so the daemon reads it apart from its neighbours.
  void send_apart(const std::vector<std::string>& pieces) {
    for (const std::string& piece : pieces) {
      ASSERT_TRUE(writer_->send(piece));
      std::this_thread::sleep_for(15ms);
    }
  }
  std::size_t gate_blocks(std::string_view rule) {
    const std::string out = daemon_.process().output();
    const std::string line = fmt::format("Blocked high-risk input at daemon gate: {}", rule);
    std::size_t n = 0;
    for (std::size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  }

  Daemon daemon_;
  std::unique_ptr<SocketClient> ctl_;
  std::unique_ptr<SocketClient> writer_;
};

TEST_F(SessionProgram, ALongBracketedPasteArrivesWholeAndTypedInputStaysGated) {
  ASSERT_NO_FATAL_FAILURE(start("/bin/sh"));
  const std::filesystem::path script = daemon_.work_dir() / "raw_hasher.py";
  std::ofstream(script) << kRawHasher;

  const std::string paste = fmt::format("{}{}{}", kPasteStart, paste_text(), kPasteEnd);
  writer_->send(fmt::format("python3 {} {}\r", script.string(), paste.size()));
  ASSERT_TRUE(writer_->received().wait_for("HASHER-READY", kPatience)) << writer_->received().text();

  // Both markers are cut in the middle, so no read of theirs holds a whole marker.
  std::vector<std::string> pieces = {paste.substr(0, 3), paste.substr(3, 2)};
  for (std::string& p : varied_pieces(std::string_view(paste).substr(5, paste.size() - 5 - 4)))
    pieces.push_back(std::move(p));
  pieces.push_back(paste.substr(paste.size() - 4, 1));
  pieces.push_back(paste.substr(paste.size() - 3));
  ASSERT_NO_FATAL_FAILURE(send_apart(pieces));

  const std::string expected = fmt::format("HASHED {} {}", paste.size(), trace::sha256_hex(paste));
  const auto end = writer_->received().wait_for("HASHED ", 15000ms);
  ASSERT_TRUE(end) << daemon_.process().output();
  ASSERT_TRUE(writer_->received().wait_for(expected, kPatience))
      << writer_->received().text().substr(*end - 7, 90) << "\n"
      << daemon_.process().output();
  EXPECT_EQ(gate_blocks(""), 0u) << daemon_.process().output();

  // Typed input after the paste keeps every gate rule: a dangerous line, then an over-long one.
  auto type = [&](std::string_view keys) {
    for (char c : keys) {
      writer_->send(std::string(1, c));
      std::this_thread::sleep_for(3ms);
    }
    std::this_thread::sleep_for(100ms);
  };
  type("echo mkfs $((6*7))\r");
  EXPECT_TRUE(eventually([&] { return gate_blocks("mkfs_device") == 1; })) << daemon_.process().output();
  type("\x03");
  std::vector<std::string> long_line(5, std::string(1000, 'z'));
  ASSERT_NO_FATAL_FAILURE(send_apart(long_line));
  EXPECT_TRUE(eventually([&] { return gate_blocks("too_long") == 1; })) << daemon_.process().output();
  type("\x03");
  type("echo fine $((6*7))\r");
  EXPECT_TRUE(writer_->received().wait_for("fine 42", kPatience)) << daemon_.process().output();
  EXPECT_EQ(writer_->received().text().find("mkfs 42"), std::string::npos);
}

// The locale names `locale -a` lists, lower-cased, with "utf8" and "utf-8" taken as one.
bool machine_has_locale(std::string_view name) {
  auto fold = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (auto at = s.find("utf-8"); at != std::string::npos) s.erase(at + 3, 1);
    return s;
  };
  TempDir dir;
  ProgramRun run("locale", {"-a"}, {}, dir.path());
  run.wait_exit(5000ms);
  std::istringstream lines(run.output());
  for (std::string line; std::getline(lines, line);) {
    if (fold(line) == fold(std::string(name))) return true;
  }
  return false;
}

TEST_F(SessionProgram, TheShellRunsInAUtf8LocaleTheMachineHas) {
  const std::string expected = machine_has_locale("en_US.UTF-8") ? "en_US.UTF-8" : "C.UTF-8";
  ASSERT_NO_FATAL_FAILURE(start("/bin/bash"));
  // U+6587 comes back from printf only in a UTF-8 character type; ${#x} counts characters there.
  writer_->send(
      "echo \"loc-$LANG-$LC_ALL-$(locale charmap)-end\"; x='\xE4\xB8\xAD\xE6\x96\x87'; "
      "echo \"wide-${#x}-$(printf '\\u6587')-$x-end\"\r");
  EXPECT_TRUE(writer_->received().wait_for(fmt::format("loc-{0}-{0}-UTF-8-end", expected), kPatience))
      << writer_->received().text();
  EXPECT_TRUE(writer_->received().wait_for("wide-2-\xE6\x96\x87-\xE4\xB8\xAD\xE6\x96\x87-end", kPatience))
      << writer_->received().text();
  const std::string text = writer_->received().text();
  EXPECT_EQ(text.find("setlocale"), std::string::npos) << text;
  EXPECT_EQ(text.find("Cannot set"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorlane::pty::e2e
