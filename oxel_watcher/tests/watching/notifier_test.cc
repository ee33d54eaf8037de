#include "oxel_watcher/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "../core/test_support.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

class Recorder {
 public:
  void add(NotifierResult r) {
    std::lock_guard lock(mu_);
    if (r) {
      events_.push_back(std::move(*r));
    } else {
      errors_.push_back(r.error().message);
    }
    cv_.notify_all();
  }
  // Waits (at most 5 s) until `pred(events)` holds; returns whether it did.
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return pred(events_); });
  }
  std::vector<WatchEvent> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<WatchEvent> events_;
  std::vector<std::string> errors_;
};

bool has(const std::vector<WatchEvent>& events, EventKind kind, EventDetail detail,
         std::vector<fs::path> paths) {
  for (const auto& e : events) {
    if (e.kind == kind && e.detail == detail && e.paths == paths) return true;
  }
  return false;
}

class NotifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto n = make_notifier([this](NotifierResult r) { recorder_.add(std::move(r)); });
    ASSERT_TRUE(n.has_value()) << n.error().message;
    notifier_ = std::move(*n);
  }
  TempDir dir_;
  Recorder recorder_;
  std::unique_ptr<Notifier> notifier_;
};

TEST_F(NotifierTest, ReportsCreateModifyRenameRemoveUnderTwoRoots) {
  const auto a = dir_.mkdir("a");
  const auto b = dir_.mkdir("b");
  dir_.mkdir("a/deep/er");
  ASSERT_TRUE(notifier_->watch(a).has_value());
  ASSERT_TRUE(notifier_->watch(b).has_value());

  dir_.write("a/deep/er/one.txt", "1");
  dir_.write("b/two.txt", "2");
  fs::rename(b / "two.txt", b / "three.txt");
  fs::rename(a / "deep/er/one.txt", dir_ / "outside.txt");  // moved out: an unpaired half
  fs::rename(dir_ / "outside.txt", b / "back.txt");         // moved in: an unpaired half
  fs::remove(b / "three.txt");

  ASSERT_TRUE(recorder_.wait_for(
      [&](const auto& ev) { return has(ev, EventKind::kRemove, EventDetail::kFile, {b / "three.txt"}); }));
  const auto ev = recorder_.events();
  EXPECT_TRUE(has(ev, EventKind::kCreate, EventDetail::kFile, {a / "deep/er/one.txt"}));
  EXPECT_TRUE(has(ev, EventKind::kModify, EventDetail::kData, {a / "deep/er/one.txt"}));
  EXPECT_TRUE(has(ev, EventKind::kCreate, EventDetail::kFile, {b / "two.txt"}));
  EXPECT_TRUE(has(ev, EventKind::kModify, EventDetail::kRename, {b / "two.txt", b / "three.txt"}));
  EXPECT_TRUE(has(ev, EventKind::kRemove, EventDetail::kFile, {a / "deep/er/one.txt"}));
  EXPECT_TRUE(has(ev, EventKind::kCreate, EventDetail::kFile, {b / "back.txt"}));
  for (const auto& e : ev) {
    for (const auto& p : e.paths) EXPECT_NE(p, dir_ / "outside.txt");
  }
}

TEST_F(NotifierTest, NewFoldersAreWatchedAndScanned) {
  const auto a = dir_.mkdir("a");
  ASSERT_TRUE(notifier_->watch(a).has_value());
  // Made in one go: the inner files may exist before the new folder's watch does.
  dir_.write("a/new/sub/early.txt");
  dir_.write("a/new/early2.txt");
  ASSERT_TRUE(recorder_.wait_for([&](const auto& ev) {
    return has(ev, EventKind::kCreate, EventDetail::kFile, {a / "new/sub/early.txt"}) &&
           has(ev, EventKind::kCreate, EventDetail::kFile, {a / "new/early2.txt"});
  }));
  EXPECT_TRUE(has(recorder_.events(), EventKind::kCreate, EventDetail::kFolder, {a / "new"}));

  // A folder renamed inside the tree keeps being watched under its new name.
  fs::rename(a / "new", a / "renamed");
  dir_.write("a/renamed/sub/later.txt");
  ASSERT_TRUE(recorder_.wait_for([&](const auto& ev) {
    return has(ev, EventKind::kCreate, EventDetail::kFile, {a / "renamed/sub/later.txt"});
  }));
  EXPECT_TRUE(has(recorder_.events(), EventKind::kModify, EventDetail::kRename, {a / "new", a / "renamed"}));

  fs::remove_all(a / "renamed");
  ASSERT_TRUE(recorder_.wait_for(
      [&](const auto& ev) { return has(ev, EventKind::kRemove, EventDetail::kFolder, {a / "renamed"}); }));
}

TEST_F(NotifierTest, MissingRootIsRefusedWithTheFixedText) {
  auto r = notifier_->watch(dir_ / "missing");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Input watch path is neither a file nor a directory.");
}

}  // namespace
}  // namespace vorlane::watcher
