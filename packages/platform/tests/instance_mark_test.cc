// The mark a daemon's processes carry: its text both ways, and what a value from someone's environment
// must hold before a daemon acts on it.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_util.h"
#include "vorlane/platform/instance_mark.h"

namespace vorlane::platform {
namespace {

TEST(InstanceMarkTest, ThisProcessesMarkReadsBackAsTheSameInstance) {
  const auto mark = InstanceMark::of_this_process("pty-daemon", "default\n/run/user/1000/vorlane");
  ASSERT_TRUE(mark);
  EXPECT_EQ(mark->pid, ::getpid());
  EXPECT_EQ(mark->uid, ::getuid());
  EXPECT_TRUE(mark->instance_running());
  EXPECT_EQ(mark->entry(), std::string(InstanceMark::kVariable) + "=" + mark->value());
  const auto back = InstanceMark::parse(mark->value());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_instance(*mark));

  const auto other_folder = InstanceMark::of_this_process("pty-daemon", "default\n/tmp/vorlane-1000");
  const auto other_kind = InstanceMark::of_this_process("oxel-watcher", "default\n/run/user/1000/vorlane");
  ASSERT_TRUE(other_folder && other_kind);
  EXPECT_FALSE(other_folder->same_daemon(*mark));
  EXPECT_FALSE(other_kind->same_daemon(*mark));
  EXPECT_FALSE(InstanceMark::of_this_process("a:b", "x")) << "a kind holding the separator";
}

TEST(InstanceMarkTest, AnEarlierInstanceIsNotRunning) {
  auto mark = InstanceMark::of_this_process("pty-daemon", "x");
  ASSERT_TRUE(mark);
  mark->start_time += 1;  // this pid, another process
  EXPECT_FALSE(mark->instance_running());
}

// An instance's state comes from its file alone once its process id says nothing here (an instance in
// another PID namespace, or one that ended): held, left unlocked, removed at a clean end, never made.
TEST(InstanceMarkTest, AnInstancesStateIsToldByItsFile) {
  const testing::TempDir dir;
  auto self = InstanceMark::of_this_process("pty-daemon", "x");
  ASSERT_TRUE(self);
  auto other = *self;
  other.pid = 1;  // what another PID namespace's daemon may be called; not it here
  EXPECT_EQ(instance_state(dir.path(), other), InstanceState::kEndedCleanly) << "never made";
  {
    auto live = LiveInstance::hold(dir.path(), other);
    ASSERT_TRUE(live) << live.error().message();
    EXPECT_EQ(live->path(), live_instance_file(dir.path(), other));
    EXPECT_EQ(instance_state(dir.path(), other), InstanceState::kRunning);
    const auto running = running_instances(dir.path(), *self);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_TRUE(running[0].same_instance(other));
    EXPECT_TRUE(running_instances(dir.path(), other).empty()) << "an instance is not another's";
  }
  EXPECT_EQ(instance_state(dir.path(), other), InstanceState::kEndedUnclean) << "let go without cleaning up";
  EXPECT_TRUE(running_instances(dir.path(), *self).empty());
  {
    auto live = LiveInstance::hold(dir.path(), other);
    ASSERT_TRUE(live);
    live->end_cleanly();
    EXPECT_EQ(instance_state(dir.path(), other), InstanceState::kEndedCleanly);
  }
  EXPECT_EQ(instance_state(dir.path(), other), InstanceState::kEndedCleanly);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 0) << "nothing left";
}

// An instance file removed or replaced while its instance runs is made again, sticky and locked, so that
// the instance still shows running; one left alone stays as it is.
TEST(InstanceMarkTest, AFileRemovedOrReplacedIsMadeAgainWhileItsInstanceRuns) {
  const testing::TempDir dir;
  auto self = InstanceMark::of_this_process("pty-daemon", "x");
  ASSERT_TRUE(self);
  auto other = *self;
  other.pid = 1;  // its process is not seen here: its state is its file's
  auto live = LiveInstance::hold(dir.path(), other);
  ASSERT_TRUE(live) << live.error().message();
  const auto path = live_instance_file(dir.path(), other);
  const auto sticky = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) == (S_ISVTX | 0600);
  };
  // Whether keep() made the file again; nullopt when it failed.
  const auto keep = [&]() -> std::optional<bool> {
    const auto kept = live->keep();
    if (!kept) ADD_FAILURE() << kept.error().message();
    return kept ? std::optional<bool>(*kept) : std::nullopt;
  };
  EXPECT_TRUE(sticky());
  EXPECT_EQ(keep(), false);
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "removed");
    std::filesystem::remove(path);
    if (replaced) std::ofstream(path) << "someone else's";
    EXPECT_NE(instance_state(dir.path(), other), InstanceState::kRunning);
    EXPECT_EQ(keep(), true);
    EXPECT_EQ(instance_state(dir.path(), other), InstanceState::kRunning);
    EXPECT_TRUE(sticky());
    EXPECT_EQ(keep(), false);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "no draft left";
  live->end_cleanly();
  EXPECT_EQ(instance_state(dir.path(), other), InstanceState::kEndedCleanly);
}

// A process is known as a running instance by the instance file it holds open, even once the file was
// removed; a file of another daemon does not count.
TEST(InstanceMarkTest, AProcessHoldingItsInstanceFileIsKnownByIt) {
  const testing::TempDir dir;
  auto self = InstanceMark::of_this_process("oxel-watcher", "x");
  auto stranger = InstanceMark::of_this_process("oxel-watcher", "y");
  ASSERT_TRUE(self && stranger);
  EXPECT_FALSE(holds_instance_file(::getpid(), dir.path(), *self));
  {
    auto live = LiveInstance::hold(dir.path(), *stranger);
    ASSERT_TRUE(live);
    EXPECT_FALSE(holds_instance_file(::getpid(), dir.path(), *self)) << "another identity's file";
  }
  auto live = LiveInstance::hold(dir.path(), *self);
  ASSERT_TRUE(live);
  EXPECT_TRUE(holds_instance_file(::getpid(), dir.path(), *self));
  std::filesystem::remove(live->path());
  EXPECT_TRUE(holds_instance_file(::getpid(), dir.path(), *self)) << "removed, still held";
}

// The sweep removes the file of an instance that ended without cleaning up, and no other.
TEST(InstanceMarkTest, TheSweepRemovesOnlyTheFilesOfInstancesThatEndedUnclean) {
  const testing::TempDir dir;
  auto self = InstanceMark::of_this_process("pty-daemon", "x");
  ASSERT_TRUE(self);
  auto ended = *self, running = *self;
  ended.pid = 1;
  running.pid = 2;
  (void)LiveInstance::hold(dir.path(), ended);
  auto held = LiveInstance::hold(dir.path(), running);
  ASSERT_TRUE(held);
  const auto left = end_left_processes(*self, dir.path(), std::chrono::milliseconds(500));
  EXPECT_EQ(left.ended, 0u);
  EXPECT_FALSE(std::filesystem::exists(live_instance_file(dir.path(), ended)));
  EXPECT_EQ(instance_state(dir.path(), running), InstanceState::kRunning);
}

TEST(InstanceMarkTest, OnlyAWholeWellFormedValueIsAMark) {
  const std::string digest = "0123456789abcdef";
  EXPECT_TRUE(InstanceMark::parse("pty-daemon:1000:" + digest + ":42:123456"));
  const std::vector<std::string> malformed = {
      std::string(),
      "pty-daemon:1000:" + digest + ":42",                // a field missing
      "pty-daemon:1000:" + digest + ":42:123456:7",       // one too many
      ":1000:" + digest + ":42:123456",                   // no kind
      "pty-daemon:-1:" + digest + ":42:123456",           // a negative user
      "pty-daemon:1000:0123:42:123456",                   // a short digest
      "pty-daemon:1000:" + digest + ":0:123456",          // no process
      "pty-daemon:1000:" + digest + ":-3:123456",         // a negative process
      "pty-daemon:1000:" + digest + ":42:12x",            // not a number
      "pty-daemon:1000:" + digest + ":42:",               // an empty start time
      "pty-daemon:99999999999:" + digest + ":42:123456",  // out of range
  };
  for (const std::string& bad : malformed) {
    EXPECT_FALSE(InstanceMark::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace vorlane::platform
