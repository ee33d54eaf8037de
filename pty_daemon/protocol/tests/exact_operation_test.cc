#include "pty_protocol/exact_operation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"

namespace vorlane::pty {
namespace {

using testing::decoded;
using testing::error_of;
using testing::with;
using E = DaemonWireError;

const std::string kClose =
    R"({"type":"exact-operation","actionId":"act-1","actionFingerprint":"fp","sessionId":"s1",)"
    R"("expectedBootId":"boot-1","expectedGeneration":3,"operation":{"op":"close"}})";

ExactOperationRequest request_of(std::string_view line) {
  return std::get<ExactOperationRequest>(decoded(line).body);
}

TEST(ExactOperation, DecodesEveryOperationForm) {
  auto close = request_of(kClose);
  EXPECT_EQ(close.action_id, "act-1");
  EXPECT_EQ(close.action_fingerprint, "fp");
  EXPECT_EQ(close.session_id, "s1");
  EXPECT_EQ(close.expected_boot_id, "boot-1");
  EXPECT_EQ(close.expected_generation, 3u);
  EXPECT_TRUE(std::holds_alternative<ExactOperationKind::Close>(close.operation.value));

  struct Case {
    std::string operation;
    ExactOperationKind expected;
  };
  using K = ExactOperationKind;
  const std::vector<Case> cases = {
      {R"({"op":"close","cols":"ignored"})", K{K::Close{}}},
      {R"({"cols":120,"op":"resize","rows":40,"extra":[1]})",
       K{K::Resize{120, 40, std::nullopt, std::nullopt}}},
      {R"({"op":"resize","cols":1,"rows":2,"pixelWidth":null,"pixelHeight":9})",
       K{K::Resize{1, 2, std::nullopt, 9}}},
      {R"({"op":"writer-state"})", K{K::WriterState{}}},
      {R"({"op":"writer-transfer","newOwnerId":"b","expectedEpoch":4})", K{K::WriterTransfer{"b", 4}}},
      {R"({"op":1,"cols":3,"rows":4})", K{K::Resize{3, 4, std::nullopt, std::nullopt}}},
      {R"(["resize",5,6])", K{K::Resize{5, 6, std::nullopt, std::nullopt}}},
      {R"(["writer-transfer","n",2])", K{K::WriterTransfer{"n", 2}}},
      {R"(["close"])", K{K::Close{}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(request_of(with(kClose, "operation", c.operation)).operation, c.expected) << c.operation;
  }
  // Unknown members of the request object are ignored; a null fingerprint is none.
  auto extra = request_of(with(with(kClose, "unknownMember", R"({"a":1})"), "actionFingerprint", "null"));
  EXPECT_EQ(extra.action_fingerprint, std::nullopt);
  EXPECT_EQ(request_of(with(kClose, "actionFingerprint", std::nullopt)).action_fingerprint, std::nullopt);
}

TEST(ExactOperation, DecodeFailures) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type":"exact-operation","actionId":"a","actionId":"a"})", "duplicate field `actionId`"},
      {with(kClose, "actionId", std::nullopt), "missing field `actionId`"},
      {with(with(kClose, "sessionId", std::nullopt), "operation", std::nullopt), "missing field `sessionId`"},
      {with(kClose, "operation", std::nullopt), "missing field `operation`"},
      {with(kClose, "expectedGeneration", "-1"), "invalid value: integer `-1`, expected u64"},
      {with(kClose, "operation", R"({"cols":1})"), "missing field `op`"},
      {with(kClose, "operation", R"({"op":"Close"})"),
       "unknown variant `Close`, expected one of `close`, `resize`, `writer-state`, `writer-transfer`"},
      {with(kClose, "operation", R"({"op":"resize","cols":70000,"rows":1})"),
       "invalid value: integer `70000`, expected u16"},
      {with(kClose, "operation", R"({"op":"resize","rows":1})"), "missing field `cols`"},
      {with(kClose, "operation", R"({"op":"resize","cols":1})"), "missing field `rows`"},
      {with(kClose, "operation", R"({"op":"resize","cols":1,"cols":1,"rows":1})"), "duplicate field `cols`"},
      {with(kClose, "operation", R"({"op":"writer-transfer","expectedEpoch":1})"),
       "missing field `newOwnerId`"},
      {with(kClose, "operation", R"({"op":"writer-transfer","newOwnerId":"n"})"),
       "missing field `expectedEpoch`"},
      {with(kClose, "operation", R"(["close",1])"), "invalid length 1, expected 0 elements in sequence"},
      {with(kClose, "operation", R"({"op":"close","op":"close"})"), "duplicate field `op`"},
      {R"(["exact-operation","a",null,"s","b",1,{"op":"close"}])",
       "invalid type: sequence, expected struct variant DaemonRequest::ExactOperation"},
  };
  for (const auto& [line, message] : cases) EXPECT_EQ(error_of(line), message) << line;
}

TEST(ExactOperation, Checks) {
  using K = ExactOperationKind;
  const ExactOperationRequest base{"act-1", "fp", "s1", "boot-1", 3, K{K::Close{}}};
  struct Case {
    std::string name;
    std::function<void(ExactOperationRequest&)> change;
    WireCheck expected;
  };
  const std::string s256(256, 'a');
  std::string three_byte_chars;
  for (int i = 0; i < 100; ++i) three_byte_chars += "\u20ac";
  const std::vector<Case> cases = {
      {"valid close", [](auto&) {}, std::nullopt},
      {"action id of 256 bytes", [&](auto& r) { r.action_id = s256; }, std::nullopt},
      {"action id of 257 bytes", [&](auto& r) { r.action_id = s256 + "a"; },
       E::FieldTooLong("action_id", 257, 256)},
      {"300 bytes in 100 characters", [&](auto& r) { r.action_id = three_byte_chars; },
       E::FieldTooLong("action_id", 300, 256)},
      {"blank session id, however long", [](auto& r) { r.session_id = std::string(1000, ' '); },
       E::EmptyField("session_id")},
      {"blank session id before zero generation",
       [](auto& r) {
         r.session_id = " ";
         r.expected_generation = 0;
       },
       E::EmptyField("session_id")},
      {"blank boot id", [](auto& r) { r.expected_boot_id = "\t"; }, E::EmptyField("expected_boot_id")},
      {"zero generation for writer-state",
       [](auto& r) {
         r.expected_generation = 0;
         r.operation = K{K::WriterState{}};
       },
       E::ZeroField("expected_generation")},
      {"close without fingerprint", [](auto& r) { r.action_fingerprint.reset(); },
       E::ZeroField("action_fingerprint (required for close)")},
      {"close with blank fingerprint", [](auto& r) { r.action_fingerprint = " "; },
       E::EmptyField("action_fingerprint")},
      {"close with long fingerprint", [&](auto& r) { r.action_fingerprint = s256 + "b"; },
       E::FieldTooLong("action_fingerprint", 257, 256)},
      {"resize with cols 0",
       [](auto& r) {
         r.operation = K{K::Resize{0, 0, {}, {}}};
       },
       E::ZeroField("cols")},
      {"resize with rows 0",
       [](auto& r) {
         r.operation = K{K::Resize{120, 0, {}, {}}};
       },
       E::ZeroField("rows")},
      {"resize ignores a blank fingerprint",
       [](auto& r) {
         r.operation = K{K::Resize{1, 1, {}, {}}};
         r.action_fingerprint = " ";
       },
       std::nullopt},
      {"writer-state ignores an over-long fingerprint",
       [&](auto& r) {
         r.operation = K{K::WriterState{}};
         r.action_fingerprint = s256 + s256;
       },
       std::nullopt},
      {"transfer with epoch 0 and no fingerprint",
       [](auto& r) {
         r.operation = K{K::WriterTransfer{"next", 0}};
         r.action_fingerprint.reset();
       },
       E::ZeroField("expected_epoch")},
      {"transfer without fingerprint",
       [](auto& r) {
         r.operation = K{K::WriterTransfer{"next", 1}};
         r.action_fingerprint.reset();
       },
       E::ZeroField("action_fingerprint (required for writer-transfer)")},
      {"transfer to a blank owner",
       [](auto& r) {
         r.operation = K{K::WriterTransfer{"  ", 1}};
       },
       E::EmptyField("new_owner_id")},
      {"valid transfer",
       [](auto& r) {
         r.operation = K{K::WriterTransfer{"next", 1}};
       },
       std::nullopt},
  };
  for (const Case& c : cases) {
    ExactOperationRequest r = base;
    c.change(r);
    EXPECT_EQ(validate_exact_operation_request(r), c.expected) << c.name;
  }
  EXPECT_EQ(E::ZeroField("action_fingerprint (required for close)").text(),
            "action_fingerprint (required for close) must be nonzero");
}

}  // namespace
}  // namespace vorlane::pty
