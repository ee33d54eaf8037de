#include "tesscache/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "temp_dir.h"
#include "tesscache/path_text.h"
#include "tesscache/siphash.h"

namespace vorlane::tesscache {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

class Registry : public ::testing::Test {
 protected:
  fs::path store() const { return dir_ / "store"; }
  void write_registry(const std::string& text) { dir_.write("store/.registry", text); }
  PolicySourceSnapshot snapshot() {
    auto s = snapshot_policy_sources(store());
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? *s : PolicySourceSnapshot{};
  }
  std::vector<std::pair<std::string, std::string>> entries() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& e : snapshot().entries)
      out.emplace_back(e.root.native(), e.database.filename().native());
    return out;
  }
  TempDir dir_;
};

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST_F(Registry, LinesSelectVerifiedDatabasesAndLaterLinesWin) {
  dir_.write("store/a.db");
  dir_.write("store/b.db");
  dir_.mkdir("store/folder.db");
  write_registry(
      "# comment\tc.db\n"
      "/r/one\ta.db\r\n"
      "/r/two\tmissing.db\n"
      "/r/three\tb.db\n"
      "/r/three\t-\n"
      "/r/three\tnot-yet.db\n"
      "/r/four\ta.db\n"
      "/r/four\tnot-there.db\n"
      "/r/five\tsub/a.db\n"
      "/r/five\t a.db\n"
      "/r/five\t.\n"
      "/r/five\tfolder.db\n"
      "/r/six\tb.db/\n"
      "/r//six/\ta.db\n"
      " /r/seven\ta.db\n"
      "#/r/eight\ta.db\n"
      "relative\ta.db\n"
      "/r/../nine\ta.db\n"
      "/r/ten\ta.db\r");  // last line without a line feed keeps its carriage return
  EXPECT_EQ(entries(), (Entries{{"/r/four", "a.db"}, {"/r/one", "a.db"}, {"/r/six", "a.db"}}));
  // Every name any line gives (comments too) is stamped, so changes to it are noticed.
  std::vector<std::string> named;
  for (const auto& p : snapshot().named_databases) named.push_back(p.filename().native());
  EXPECT_EQ(named, (std::vector<std::string>{" a.db", "a.db", "a.db\r", "b.db", "c.db", "folder.db",
                                             "missing.db", "not-there.db", "not-yet.db"}));
}

TEST_F(Registry, DatabaseReachedThroughALinkIsRefused) {
  dir_.write("outside/real.db");
  dir_.mkdir("store");
  fs::create_symlink(dir_ / "outside/real.db", store() / "link.db");
  fs::create_directory_symlink(dir_ / "outside", store() / "sub");
  write_registry("/r/a\tlink.db\n/r/b\tsub/real.db\n");
  EXPECT_TRUE(entries().empty());
}

TEST_F(Registry, MissingAndEmptyRegistriesGiveTheEmptySnapshot) {
  const auto missing = snapshot();
  EXPECT_TRUE(missing.registry_text.empty());
  EXPECT_EQ(missing.stamp, empty_policy_snapshot().stamp);
  write_registry("");
  EXPECT_EQ(snapshot().stamp, missing.stamp);
  EXPECT_FALSE(*policy_sources_changed(store(), empty_policy_snapshot()));
}

TEST_F(Registry, UnreadableRegistryIsAnErrorNamingItsPath) {
  dir_.mkdir("store/.registry");  // a folder in place of the file: never opened
  auto s = snapshot_policy_sources(store());
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "read corpus registry " + (store() / ".registry").native());
  dir_.write("other/.registry", "\xFF\xFE bad utf-8\n");
  auto bad = read_policy_registry(dir_ / "other");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "read corpus registry " + (dir_ / "other/.registry").native());
}

TEST_F(Registry, ChangeTestSeesTextAndDatabaseChanges) {
  dir_.write("store/a.db", std::string(100, 'h'));
  write_registry("# v1\n/r/one\ta.db\n");
  auto snap = snapshot();
  EXPECT_FALSE(*policy_sources_changed(store(), snap));
  EXPECT_EQ(snapshot().stamp, snap.stamp);

  write_registry("# v2\n/r/one\ta.db\n");  // a comment edit changes the text
  EXPECT_TRUE(*policy_sources_changed(store(), snap));
  snap = snapshot();

  const auto t = fs::last_write_time(store() / "a.db");
  std::string header(100, 'h');
  header[24] = 'X';  // same size and time, another change counter
  dir_.write("store/a.db", header);
  fs::last_write_time(store() / "a.db", t);
  EXPECT_TRUE(*policy_sources_changed(store(), snap));
  snap = snapshot();

  dir_.write("store/a.db-wal", "");  // a companion file appears
  EXPECT_TRUE(*policy_sources_changed(store(), snap));
  snap = snapshot();
  fs::remove(store() / "a.db-wal");
  EXPECT_TRUE(*policy_sources_changed(store(), snap));
}

TEST(RegistryRoots, Validation) {
  EXPECT_TRUE(validate_registry_root("/a/b"));
  EXPECT_TRUE(validate_registry_root("/"));
  for (const char* bad : {"", "a/b", " /a", "/a ", "/a\t", "/a/./b", "/a/../b", "/a/\xC2\xA0"}) {
    EXPECT_FALSE(validate_registry_root(bad)) << bad;
  }
}

TEST(StoreHome, VariableThenHome) {
  const char* old_home = std::getenv("HOME");
  const std::string saved_home = old_home ? old_home : "";
  ::setenv("HOME", "/home/someone", 1);
  ::unsetenv("BRANTLE_HOME");
  EXPECT_EQ(store_home_dir("brantle"), fs::path("/home/someone/.vorlane/brantle"));
  ::setenv("BRANTLE_HOME", "/data/stores", 1);
  EXPECT_EQ(store_home_dir("brantle"), fs::path("/data/stores/brantle"));
  ::setenv("QUISK_HOME", "", 1);  // empty counts as unset, never as the working folder
  EXPECT_EQ(store_home_dir("quisk"), fs::path("/home/someone/.vorlane/quisk"));
  ::unsetenv("BRANTLE_HOME");
  ::unsetenv("QUISK_HOME");
  if (old_home) ::setenv("HOME", saved_home.c_str(), 1);
}

TEST(SipHash, MatchesReferenceVectors) {
  // SipHash-2-4 reference: key 00..0f, message 00..0e.
  unsigned char key[16];
  for (int i = 0; i < 16; ++i) key[i] = static_cast<unsigned char>(i);
  SipHasher h24(2, 4, key);
  unsigned char msg[15];
  for (int i = 0; i < 15; ++i) msg[i] = static_cast<unsigned char>(i);
  h24.write(msg, sizeof msg);
  EXPECT_EQ(h24.finish(), 0xa129ca6149be45e5ULL);
  // SipHash-1-3, zero keys, a text value (bytes then 0xFF), fed in pieces.
  SipHasher h13;
  h13.write("a", 1);
  h13.write("pp", 2);
  h13.write_u8(0xFF);
  EXPECT_EQ(h13.finish(), 0xeca7fc6847df65afULL);
  SipHasher path;
  path.write_str("/work/app");
  EXPECT_EQ(path.finish(), 0x5f3981d8c3717deeULL);
}

}  // namespace
}  // namespace vorlane::tesscache
