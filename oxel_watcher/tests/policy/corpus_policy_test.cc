#include "oxel_watcher/corpus_policy.h"

#include <gtest/gtest.h>

#include "stores.h"

namespace vorlane::watcher {
namespace {

namespace fs = std::filesystem;
using policy_test::brantle_policy;
using policy_test::json_list;
using policy_test::Store;
using testing::CapturedLog;
using testing::TempDir;

class PolicyReading : public ::testing::Test {
 protected:
  Result<std::vector<CoveredCorpusPolicy>> load() {
    auto b = tesscache::snapshot_policy_sources(brantle_.dir());
    auto q = tesscache::snapshot_policy_sources(quisk_.dir());
    EXPECT_TRUE(b && q);
    return load_covered_corpus_policies(roots_, brantle_.dir(), quisk_.dir(), *b, *q);
  }
  std::string w(const std::string& rel = "") const {
    return (rel.empty() ? dir_ / "w" : dir_ / "w" / rel).native();
  }

  TempDir dir_;
  Store brantle_{dir_ / "stores/brantle"};
  Store quisk_{dir_ / "stores/quisk"};
  std::vector<fs::path> roots_{dir_.mkdir("w")};
};

TEST_F(PolicyReading, CoveredRootsExtensionsAndIgnorePaths) {
  brantle_.brantle_db("proj.db", w("proj"),
                      brantle_policy(R"(["rs","RS","rs"])", json_list({w("proj/target")}),
                                     json_list({"relative/bad", w("proj/gen"), w("proj/../x")}),
                                     json_list({w("extra/pkg"), "/outside/x", w("proj/inner")})));
  brantle_.brantle_db("far.db", "/far/away",
                      brantle_policy(R"(["md"])", "[]", "[]", json_list({w("far-extra")})));
  quisk_.quisk_db("web.db", w("web"), R"([" .TS", "..js", "ts"])");
  brantle_.registry(w("proj") + "\tproj.db\n/far/away\tfar.db\n");
  quisk_.registry(w("web") + "\tweb.db\n");

  auto got = load();
  ASSERT_TRUE(got.has_value()) << got.error().chain();
  ASSERT_EQ(got->size(), 5u);
  const auto& p = *got;
  EXPECT_EQ(p[0].root, w("extra/pkg"));
  EXPECT_EQ(p[0].kind, CoveredRootKind::kBrantleAdditionalRoot);
  EXPECT_EQ(p[0].anchor_root, std::optional<fs::path>(w()));  // the watch root contains it
  EXPECT_EQ(p[1].root, w("far-extra"));                       // its policy root lies outside every watch root
  EXPECT_EQ(p[1].kind, CoveredRootKind::kBrantleAdditionalRoot);
  EXPECT_EQ(p[2].root, w("proj"));
  EXPECT_EQ(p[2].kind, CoveredRootKind::kBrantleRoot);
  EXPECT_EQ(p[2].extensions, (std::vector<std::string>{"RS", "rs"}));
  EXPECT_EQ(p[2].ignore_paths, (std::vector<fs::path>{w("proj/gen"), w("proj/target")}));
  EXPECT_EQ(p[3].root, w("proj/inner"));
  EXPECT_EQ(p[3].anchor_root, std::optional<fs::path>(w("proj")));  // the deeper policy root wins
  EXPECT_EQ(p[4].root, w("web"));
  EXPECT_EQ(p[4].kind, CoveredRootKind::kQuiskProjectRoot);
  EXPECT_EQ(p[4].extensions, (std::vector<std::string>{"js", "ts"}));
}

TEST_F(PolicyReading, UnusablePoliciesAreSkippedWithTheirWarnings) {
  CapturedLog log;
  brantle_.brantle_db("v2.db", w("a"),
                      R"({"schema":"brantle.corpus-policy.v2","extensions":["x"],"scope_ignores":[],)"
                      R"("extra_ignores":[],"wasm_output_pkg_roots":[],"additional_roots":[]})");
  brantle_.brantle_db("partial.db", w("b"),
                      R"({"schema":"brantle.corpus-policy.v1","extensions":["x"],"scope_ignores":[],)"
                      R"("extra_ignores":[],"wasm_output_pkg_roots":[]})");
  brantle_.brantle_db("deeper.db", w("c/sub"), brantle_policy(R"(["x"])"));
  brantle_.brantle_db("noext.db", w("d"), brantle_policy(R"([])"));
  {
    auto c = Connection::open(brantle_.dir() / "empty.db");
    ASSERT_TRUE(c->execute_batch("CREATE TABLE other (x);"));
  }
  quisk_.quisk_db("bad.db", w("q"), R"(["ts", "a/b"])");
  brantle_.registry(w("a") + "\tv2.db\n" + w("b") + "\tpartial.db\n" + w("c") + "\tdeeper.db\n" + w("d") +
                    "\tnoext.db\n" + w("e") + "\tempty.db\n");
  quisk_.registry(w("q") + "\tbad.db\n");

  auto got = load();
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->empty());
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].starts_with("Cannot read Brantle corpus policy " +
                                      (brantle_.dir() / "partial.db").native() +
                                      ": missing field `additional_roots`"))
      << messages[0];
  EXPECT_EQ(messages[1],
            "Ignoring Brantle policy root mismatch: registry=" + w("c") + " stamp=" + w("c/sub"));
}

TEST_F(PolicyReading, LeaseFailureFailsTheWholeLoad) {
  brantle_.brantle_db("a.db", w("a"), brantle_policy(R"(["x"])"));
  brantle_.registry(w("a") + "\ta.db\n");
  auto b = tesscache::snapshot_policy_sources(brantle_.dir());
  auto q = tesscache::snapshot_policy_sources(quisk_.dir());
  // The store folder named for the leases does not exist.
  auto got = load_covered_corpus_policies(roots_, dir_ / "gone", quisk_.dir(), *b, *q);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("open brantle policy lease " + (dir_ / "gone").native()));
}

}  // namespace
}  // namespace vorlane::watcher
