#include "input_guard.h"

namespace vorlane::pty_log {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kC1Lead = 0xC2;

bool is_c1_tail(unsigned char c) {
  return c >= 0x80 && c <= 0x9F;
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool is_separator(unsigned char c) {
  return c == ';' || c == ':';
}
bool is_leader(unsigned char c) {
  return c >= 0x3C && c <= 0x3F;
}

}  // namespace

bool InputGuard::admit(unsigned char c) {
  if (c == kEsc) {
    phase_ = Phase::kEscape;
    return true;
  }
  if (c == kCan || c == kSub) {
    phase_ = Phase::kGround;
    return true;
  }
  if (c < 0x20 || c == 0x7F) return true;  // other controls run inside a sequence without ending it
  switch (phase_) {
    case Phase::kGround:
      return true;
    case Phase::kEscape:
      // The library starts a control sequence at a '[' after ESC even when intermediates (or bytes it
      // does not handle) came between; only a final byte ends the escape.
      if (c == '[') {
        phase_ = Phase::kCsiLeader;
        separators_ = 0;
      } else if (c >= 0x30 && c <= 0x7E) {
        phase_ = Phase::kGround;
      }
      return true;
    case Phase::kCsiLeader:
      if (is_leader(c)) return true;
      if (!is_digit(c) && !is_separator(c)) {
        phase_ = Phase::kGround;
        return true;
      }
      phase_ = Phase::kCsiArgs;
      [[fallthrough]];
    case Phase::kCsiArgs:
      if (is_digit(c)) return true;
      if (is_separator(c)) {
        if (separators_ >= kMaxSeparators) return false;
        ++separators_;
        return true;
      }
      phase_ = Phase::kGround;
      return true;
  }
  return true;
}

std::string_view InputGuard::filter(std::string_view bytes) {
  // Nothing to track or remove without an escape or a C2 byte, outside a sequence.
  if (!held_lead_ && phase_ == Phase::kGround &&
      bytes.find_first_of(std::string_view("\x1B\xC2", 2)) == std::string_view::npos)
    return bytes;
  out_.clear();
  out_.reserve(bytes.size() + 1);
  bool lead = held_lead_;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (lead) {
      lead = false;
      if (is_c1_tail(c)) continue;  // a C1 control: both bytes dropped
      out_.push_back(static_cast<char>(kC1Lead));
      admit(kC1Lead);
    }
    if (c == kC1Lead) {
      lead = true;  // decided by the next byte
      continue;
    }
    if (admit(c)) out_.push_back(byte);
  }
  held_lead_ = lead;
  return out_;
}

}  // namespace vorlane::pty_log
