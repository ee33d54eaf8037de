#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "store_fixture.h"
#include "terminal_trace_store/options.h"
#include "terminal_trace_store/schema.h"

namespace vorlane::trace::testing {
namespace {

namespace fs = std::filesystem;

std::string open_outcome(const fs::path& path) {
  auto store = open_trace_store(path, 5000, 1234);
  return store ? "ok" : store.error().message();
}

// The display of a refusal: the gate's reason and the rule that failed.
std::string gate(std::string_view reason, std::string_view rule) {
  return "terminal trace store path failed its trust gate: " + std::string(reason) + " (" +
         std::string(rule) + ")";
}
std::string not_real_file(std::string_view rule) {
  return gate("database-is-not-a-real-file", rule);
}

TEST(TrustGate, RefusesWhatIsNotTheUsersOwnRegularFile) {
  TempDir tmp;
  const fs::path real = tmp.path() / "real.db";
  std::ofstream(real).put('\0');
  ::truncate(real.c_str(), 0);
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    std::string expected;
  } cases[] = {
      {"no file name", [&] { return fs::path("/"); }, gate("missing-parent-directory", "path-names-no-file")},
      {"link to a regular file",
       [&] {
         fs::create_symlink(real, tmp.path() / "link.db");
         return tmp.path() / "link.db";
       },
       not_real_file("file-is-a-link")},
      {"dangling link",
       [&] {
         fs::create_symlink(tmp.path() / "nowhere.db", tmp.path() / "dangling.db");
         return tmp.path() / "dangling.db";
       },
       not_real_file("file-is-a-link")},
      {"directory",
       [&] {
         fs::create_directory(tmp.path() / "dir.db");
         return tmp.path() / "dir.db";
       },
       not_real_file("file-is-not-regular")},
      {"fifo",
       [&] {
         ::mkfifo((tmp.path() / "fifo.db").c_str(), 0600);
         return tmp.path() / "fifo.db";
       },
       not_real_file("file-is-not-regular")},
      {"link to a device",
       [&] {
         fs::create_symlink("/dev/null", tmp.path() / "null.db");
         return tmp.path() / "null.db";
       },
       not_real_file("file-is-a-link")},
      {"folder is a link",
       [&] {
         fs::create_directory(tmp.path() / "realdir");
         fs::create_symlink(tmp.path() / "realdir", tmp.path() / "linkdir");
         return tmp.path() / "linkdir" / "x.db";
       },
       gate("missing-parent-directory", "folder-is-a-link")},
  };
  for (auto& c : cases) {
    fs::path p = c.make();
    EXPECT_EQ(open_outcome(p), c.expected) << c.name;
  }
  // Nothing was created through the dangling link.
  EXPECT_FALSE(fs::exists(tmp.path() / "nowhere.db"));
}

// A user whose home or XDG_DATA_HOME is reached through a symbolic link still gets a store: a link above
// the database's folder is followed (the file is opened by the folder's real path); only a link at the
// file itself is refused.
TEST(TrustGate, FollowsALinkAboveTheDatabaseFolder) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "real-home");
  fs::create_directory_symlink(tmp.path() / "real-home", tmp.path() / "home");
  const fs::path data_home = tmp.path() / "home" / ".local" / "share";
  const fs::path db = data_home / "vorlane" / "terminal-trace" / "trace.db";
  EXPECT_EQ(open_outcome(db), "ok");
  EXPECT_EQ(open_outcome(db), "ok");  // and opens again
  EXPECT_TRUE(fs::is_regular_file(tmp.path() / "real-home" / ".local" / "share" / "vorlane" /
                                  "terminal-trace" / "trace.db"));
  fs::create_symlink(db, db.parent_path() / "link.db");
  EXPECT_EQ(open_outcome(db.parent_path() / "link.db"), not_real_file("file-is-a-link"));
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// The user's own folder and file with group or other access are made private again, and the store says
// so; nothing else about them changes.
TEST(TrustGate, TightensTheUsersOwnLooseFolderAndFile) {
  TempDir tmp;
  const fs::path folder = tmp.path() / "open";
  const fs::path db = folder / "trace.db";
  ASSERT_EQ(open_outcome(db), "ok");
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(db.c_str(), 0666), 0);
  auto store = open_trace_store(db, 5000, 1);
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(db), 0600u);
  EXPECT_EQ(store->tightened(), (std::vector<fs::path>{fs::canonical(folder), fs::canonical(db)}));
  auto again = open_trace_store(db, 5000, 1);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->tightened().empty());
}

// SQLite's side files live beside the database: when present they must be regular files of the user,
// never links (SQLite would write through them).
TEST(TrustGate, RefusesSideFilesThatAreLinksOrNotFiles) {
  for (const char* side : {"-wal", "-shm"}) {
    TempDir tmp;
    const fs::path db = tmp.path() / "trace.db";
    ASSERT_EQ(open_outcome(db), "ok");
    const fs::path side_file = tmp.path() / (std::string("trace.db") + side);
    fs::remove(side_file);
    std::ofstream(tmp.path() / "elsewhere").put('x');
    fs::create_symlink(tmp.path() / "elsewhere", side_file);
    auto linked = open_trace_store(db, 5000, 1);
    ASSERT_FALSE(linked) << side;
    EXPECT_EQ(linked.error(), TraceStoreError(TraceStoreError::UntrustedPath{"database-is-not-a-real-file",
                                                                             "side-file-is-a-link"}))
        << side;
    fs::remove(side_file);
    fs::create_directory(side_file);
    auto folder = open_trace_store(db, 5000, 1);
    ASSERT_FALSE(folder) << side;
    EXPECT_EQ(folder.error(), TraceStoreError(TraceStoreError::UntrustedPath{"database-is-not-a-real-file",
                                                                             "side-file-is-not-regular"}))
        << side;
    EXPECT_EQ(fs::file_size(tmp.path() / "elsewhere"), 1u);  // nothing was written through the link
  }
}

TEST(TrustGate, RefusesAFolderOrSideFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder away";
  TempDir tmp;
  const fs::path folder = tmp.path() / "theirs";
  ASSERT_EQ(open_outcome(folder / "trace.db"), "ok");
  const fs::path wal = folder / "trace.db-wal";
  std::ofstream(wal).put('\0');
  ASSERT_EQ(::chown(wal.c_str(), 4242, 4242), 0);
  auto side = open_trace_store(folder / "trace.db", 5000, 1);
  ASSERT_FALSE(side);
  EXPECT_EQ(side.error(), TraceStoreError(TraceStoreError::UntrustedPath{"database-is-not-a-real-file",
                                                                         "side-file-owned-by-another-user"}));
  fs::remove(wal);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
  auto theirs = open_trace_store(folder / "trace.db", 5000, 1);
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error(), TraceStoreError(TraceStoreError::UntrustedPath{"missing-parent-directory",
                                                                           "folder-owned-by-another-user"}));
}

TEST(TrustGate, RefusesAFileOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
  TempDir tmp;
  const fs::path p = tmp.path() / "foreign.db";
  ASSERT_EQ(open_outcome(p), "ok");
  ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
  EXPECT_EQ(open_outcome(p), not_real_file("file-owned-by-another-user"));
  auto refused = open_trace_store(p, 5000, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TraceStoreError(TraceStoreError::UntrustedPath{"database-is-not-a-real-file",
                                                                            "file-owned-by-another-user"}));
}

TEST(StoreOpen, CreatesPrivateFoldersAndTheSchemaOnce) {
  TempDir tmp;
  const fs::path p = tmp.path() / "a" / "b" / "trace.db";
  ASSERT_EQ(open_outcome(p), "ok");
  struct stat st {};
  ASSERT_EQ(::stat((tmp.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp.path() / "a" / "b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(open_outcome(p), "ok");  // the second open verifies
  RawDb db(p);
  EXPECT_EQ(db.one("PRAGMA user_version"), "2");
  EXPECT_EQ(db.count("store_meta"), 1);
  EXPECT_EQ(db.one("SELECT created_at_key FROM store_meta"), "00000000000000001234");
  EXPECT_EQ(db.one("SELECT schema_fingerprint FROM store_meta"),
            "terminal-trace-store-v2-producer-authority");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'"),
            "18");
  EXPECT_EQ(db.one("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'"), "5");
  EXPECT_EQ(db.one("PRAGMA journal_mode"), "wal");
}

TEST(StoreOpen, LadderRefusesFilesItCannotUseAndLeavesThemAlone) {
  struct Case {
    std::string setup;
    std::string expected;
  } cases[] = {
      {"PRAGMA user_version = 3", "store schema 3 is newer than supported schema 2"},
      {"PRAGMA user_version = 1", "store schema 1 requires an explicit forward migration"},
      {"PRAGMA user_version = -1", "trace store integrity violation: negative schema version"},
      {"PRAGMA user_version = 2; CREATE TABLE store_meta (singleton INTEGER PRIMARY KEY, schema_version "
       "INTEGER, "
       "schema_fingerprint TEXT, created_at_key TEXT)",
       "trace store integrity violation: store_meta row is missing"},
      {"PRAGMA user_version = 2; CREATE TABLE store_meta (singleton INTEGER PRIMARY KEY, schema_version "
       "INTEGER, "
       "schema_fingerprint TEXT, created_at_key TEXT); INSERT INTO store_meta VALUES (1, 2, 'other', '0')",
       "trace store integrity violation: store_meta schema 2 or fingerprint does not match user_version"},
      {"PRAGMA user_version = 2; CREATE TABLE store_meta (singleton INTEGER PRIMARY KEY, schema_version "
       "INTEGER, "
       "schema_fingerprint TEXT, created_at_key TEXT); INSERT INTO store_meta VALUES "
       "(1, 7, 'terminal-trace-store-v2-producer-authority', '0')",
       "trace store integrity violation: store_meta schema 7 or fingerprint does not match user_version"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const fs::path p = tmp.path() / "t.db";
    {
      sqlite3* db = nullptr;
      ASSERT_EQ(sqlite3_open(p.c_str(), &db), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(db, c.setup.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << c.setup;
      sqlite3_close(db);
    }
    const std::string before = RawDb(p).one("SELECT group_concat(name) FROM sqlite_master");
    EXPECT_EQ(open_outcome(p), c.expected) << c.setup;
    EXPECT_EQ(RawDb(p).one("SELECT group_concat(name) FROM sqlite_master"), before) << c.setup;
  }
}

// Another program's file, or one that is not an SQLite file, at the path: moved aside untouched beside
// it as "<name>.corrupt-<time>", said so, and a new store created, so that tracing goes on.
TEST(StoreOpen, AFileItCannotReadIsMovedAsideForANewStore) {
  for (const std::string& junk : {std::string("table"), std::string(9000, 'g')}) {
    TempDir tmp;
    const fs::path p = tmp.path() / "t.db";
    if (junk == "table") {
      std::ofstream(p).close();
      RawDb(p).exec("CREATE TABLE other (x); INSERT INTO other VALUES ('mine')");
    } else {
      std::ofstream(p) << junk;
    }
    auto store = open_trace_store(p, 5000, 1234);
    ASSERT_TRUE(store) << store.error().message();
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("t.db.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u);
    if (junk == "table") {
      EXPECT_EQ(RawDb(aside[0]).one("SELECT x FROM other"), "mine");
    } else {
      EXPECT_EQ(fs::file_size(aside[0]), junk.size());
    }
    ASSERT_EQ(store->open_faults().size(), 1u);
    EXPECT_NE(store->open_faults()[0].find(p.string()), std::string::npos) << store->open_faults()[0];
    EXPECT_NE(store->open_faults()[0].find(aside[0].string()), std::string::npos) << store->open_faults()[0];
    EXPECT_EQ(RawDb(p).count("store_meta"), 1);
  }
}

// Every traced session of the daemon opens the one database file again while the others have it open.
// That open must leave the others' locks alone: without them, another process that uses the file and
// closes takes itself for the last user and removes the write-ahead log, which the open connections go
// on writing to, so their later commits are lost to everyone else.
TEST(StoreOpen, ASecondOpenKeepsTheLocksOfTheFirst) {
  TempDir tmp;
  const fs::path p = tmp.path() / "shared.db";
  const fs::path wal = p.string() + "-wal";
  auto first = open_trace_store(p, 5000, 1234);
  ASSERT_TRUE(first) << first.error().message();
  RawDb reader(p);  // a connection that has read the file holds its lock until it closes
  ASSERT_EQ(reader.count("store_meta"), 1);
  ASSERT_TRUE(fs::exists(wal));
  auto second = open_trace_store(p, 5000, 1234);
  ASSERT_TRUE(second) << second.error().message();
  const std::string other = "sqlite3 '" + p.string() + "' 'SELECT count(*) FROM store_meta;' >/dev/null";
  ASSERT_EQ(std::system(other.c_str()), 0);
  EXPECT_TRUE(fs::exists(wal)) << "another process removed the log of a file open here";
}

TEST(StoreOpen, TwoFirstOpensOfOneFreshFileBothSucceed) {
  for (int round = 0; round < 5; ++round) {
    TempDir tmp;
    const fs::path p = tmp.path() / "fresh.db";
    std::string results[2];
    std::thread a([&] { results[0] = open_outcome(p); });
    std::thread b([&] { results[1] = open_outcome(p); });
    a.join();
    b.join();
    EXPECT_EQ(results[0], "ok") << round;
    EXPECT_EQ(results[1], "ok") << round;
    EXPECT_EQ(RawDb(p).count("store_meta"), 1);
  }
}

TEST(StoreOptions, NumbersAreCheckedInOrder) {
  struct Case {
    std::function<void(TraceStoreOptions&)> change;
    std::string expected;
  } cases[] = {
      {[](auto&) {}, "ok"},
      {[](auto& o) { o.busy_timeout_ms = 60000; }, "ok"},
      {[](auto& o) { o.busy_timeout_ms = 60001; },
       "invalid store option busy_timeout_ms: exceeds-60-second-bound"},
      {[](auto& o) { o.busy_timeout_ms = 0; }, "invalid store option busy_timeout_ms: must-be-nonzero"},
      {[](auto& o) { o.lease_duration_ms = 0; }, "invalid store option lease_duration_ms: must-be-nonzero"},
      {[](auto& o) { o.max_batch_items = 0; }, "invalid store option max_batch_items: must-be-nonzero"},
      {[](auto& o) { o.max_batch_bytes = 0; }, "invalid store option max_batch_bytes: must-be-nonzero"},
      {[](auto& o) { o.max_retention_rows = 0; }, "invalid store option max_retention_rows: must-be-nonzero"},
      {[](auto& o) {
         o.max_batch_items = 0;
         o.lease_duration_ms = 0;
       },
       "invalid store option lease_duration_ms: must-be-nonzero"},
      {[](auto& o) {
         o.max_retention_rows = 0;
         o.busy_timeout_ms = 70000;
       },
       "invalid store option max_retention_rows: must-be-nonzero"},
  };
  for (const auto& c : cases) {
    TraceStoreOptions o;
    c.change(o);
    EXPECT_EQ(outcome(validate_store_options(o)), c.expected);
  }
}

TEST(StoreOptions, RetentionClassesAndCustomPolicies) {
  auto policy_of = [](RetentionSelection s) {
    TraceStoreOptions o;
    o.retention = std::move(s);
    return validate_store_options(o);
  };
  auto scoped = policy_of({RetentionClass::ScopedReplay1h});
  ASSERT_TRUE(scoped);
  EXPECT_EQ(scoped->policy_ref, "retention-policy://terminal-trace/scoped-replay-1h/v1");
  EXPECT_EQ(scoped->metadata_seconds, 604800u);
  EXPECT_EQ(scoped->payload, (PayloadRetention{PayloadRetention::ForSeconds{3600}}));
  EXPECT_EQ(scoped->replay, ReplayPolicy::scoped_grant);
  auto private24 = policy_of({RetentionClass::PrivateMetadata24h});
  ASSERT_TRUE(private24);
  EXPECT_EQ(private24->metadata_seconds, 86400u);
  EXPECT_EQ(private24->tombstone, TombstonePolicy::minimal_audit);
  auto diag = policy_of({RetentionClass::DiagnosticsMetadata7d});
  ASSERT_TRUE(diag);
  EXPECT_EQ(diag->policy_ref, "retention-policy://terminal-trace/diagnostics-metadata-7d/v1");

  auto custom = [](std::uint64_t metadata, std::uint64_t payload) {
    return RetentionSelection{RetentionPolicy{
        "retention-policy://c", metadata, PayloadRetention{PayloadRetention::ForSeconds{payload}},
        TombstonePolicy::metadata_and_hash, ReplayPolicy::scoped_grant}};
  };
  struct Case {
    RetentionSelection selection;
    std::string expected;
  } cases[] = {
      {custom(100, 100), "ok"},
      {custom(100, 101), "invalid store option retention.payload.seconds: must-not-outlive-trace-metadata"},
      {custom(18446744073709551ULL, 18446744073709551ULL), "ok"},
      {custom(18446744073709552ULL, 10),
       "numeric value overflows while computing retention.metadata_seconds"},
      {custom(18446744073709551ULL, 18446744073709552ULL),
       "numeric value overflows while computing retention.payload.seconds"},
      {RetentionSelection{RetentionPolicy{"bad", 1, PayloadRetention{PayloadRetention::Disabled{}},
                                          TombstonePolicy::metadata_and_hash, ReplayPolicy::disabled}},
       "terminal trace contract rejected the value: policy_ref must begin with retention-policy://"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(policy_of(c.selection)), c.expected);
}

TEST(FixedKeys, ParseAcceptsExactlyTwentyDigitsThatFit) {
  EXPECT_EQ(fixed_key(0), "00000000000000000000");
  EXPECT_EQ(fixed_key(1234), "00000000000000001234");
  EXPECT_EQ(fixed_key(18446744073709551615ULL), "18446744073709551615");
  struct Case {
    std::string key;
    std::string expected;
  } cases[] = {
      {"00000000000000000000", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "trace store integrity violation: col does not decode as u64"},
      {"99999999999999999999", "trace store integrity violation: col does not decode as u64"},
      {"0000000000000000001", "trace store integrity violation: col is not a fixed-width u64 key"},
      {"000000000000000000001", "trace store integrity violation: col is not a fixed-width u64 key"},
      {"+0000000000000000001", "trace store integrity violation: col is not a fixed-width u64 key"},
      {" 0000000000000000001", "trace store integrity violation: col is not a fixed-width u64 key"},
      {"0000000000000000000a", "trace store integrity violation: col is not a fixed-width u64 key"},
  };
  for (const auto& c : cases) {
    auto v = parse_fixed_key("col", c.key);
    EXPECT_EQ(v ? std::to_string(*v) : v.error().message(), c.expected) << c.key;
  }
}

}  // namespace
}  // namespace vorlane::trace::testing
