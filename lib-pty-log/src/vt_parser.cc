#include "vt_parser.h"

#include <algorithm>

namespace vorlane::pty_log {
namespace {

constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCan = 0x18;
constexpr unsigned char kSub = 0x1A;
constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kDel = 0x7F;
constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kFirstC1 = 0x80;
constexpr char32_t kLastC1 = 0x9F;

bool is_printable_ascii(unsigned char c) {
  return c >= 0x20 && c < kDel;
}
bool is_intermediate(unsigned char c) {
  return c >= 0x20 && c <= 0x2F;
}
bool is_param_byte(unsigned char c) {
  return (c >= '0' && c <= '9') || c == ';' || c == ':';
}
bool is_private_marker(unsigned char c) {
  return c >= 0x3C && c <= 0x3F;
}
bool is_final(unsigned char c) {
  return c >= 0x40 && c <= 0x7E;
}

}  // namespace

void VtParser::feed(std::string_view bytes, VtActions& actions) {
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (utf8_needed_ > 0) {
      if (c >= utf8_lower_ && c <= utf8_upper_) {
        utf8_value_ = (utf8_value_ << 6) | (c & 0x3F);
        utf8_lower_ = 0x80;
        utf8_upper_ = 0xBF;
        if (--utf8_needed_ == 0) emit(utf8_value_, actions);
        ++p;
      } else {
        // Interrupted: the sequence so far is one malformed character, and this byte acts as itself.
        utf8_needed_ = 0;
        emit(kReplacement, actions);
      }
      continue;
    }
    if (state_ == State::kGround) {
      if (is_printable_ascii(c)) {
        const char* run_end = p + 1;
        while (run_end < end && is_printable_ascii(static_cast<unsigned char>(*run_end))) ++run_end;
        actions.print_ascii(std::string_view(p, static_cast<std::size_t>(run_end - p)));
        p = run_end;
        continue;
      }
      if (c >= 0x80) {
        decode(c, actions);
        ++p;
        continue;
      }
    }
    step(c, actions);
    ++p;
  }
}

// The first byte of a character past ASCII, in ground state with nothing pending.
void VtParser::decode(unsigned char c, VtActions& actions) {
  utf8_lower_ = 0x80;
  utf8_upper_ = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    utf8_needed_ = 1;
    utf8_value_ = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    utf8_needed_ = 2;
    utf8_value_ = c & 0x0F;
    if (c == 0xE0) utf8_lower_ = 0xA0;  // no overlong forms
    if (c == 0xED) utf8_upper_ = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    utf8_needed_ = 3;
    utf8_value_ = c & 0x07;
    if (c == 0xF0) utf8_lower_ = 0x90;  // no overlong forms
    if (c == 0xF4) utf8_upper_ = 0x8F;  // nothing past U+10FFFF
  } else {
    emit(kReplacement, actions);  // a stray continuation byte, or a byte that never starts a character
  }
}

void VtParser::emit(char32_t c, VtActions& actions) {
  if (c >= kFirstC1 && c <= kLastC1) return;
  actions.print(c);
}

void VtParser::clear_sequence() {
  seq_ = VtSequence();
  in_subparam_ = false;
  overflow_ = false;
}

void VtParser::collect_intermediate(unsigned char c) {
  if (seq_.intermediate_count < VtSequence::kMaxIntermediates) {
    seq_.intermediates[static_cast<std::size_t>(seq_.intermediate_count++)] = c;
  } else {
    overflow_ = true;  // a sequence this parser does not know: consumed, never dispatched
  }
}

void VtParser::param_byte(unsigned char c) {
  if (seq_.param_count == 0) seq_.param_count = 1;
  if (c == ';') {
    in_subparam_ = false;
    if (seq_.param_count <= VtSequence::kMaxParams) ++seq_.param_count;  // one past the table: dropped
    return;
  }
  if (c == ':') {
    in_subparam_ = true;
    return;
  }
  const int index = seq_.param_count - 1;
  if (in_subparam_ || index >= VtSequence::kMaxParams) return;
  std::uint32_t& value = seq_.params[static_cast<std::size_t>(index)];
  value = std::min(value * 10 + (c - '0'), VtSequence::kMaxParamValue);
}

void VtParser::dispatch_csi(unsigned char c, VtActions& actions) {
  state_ = State::kGround;
  if (overflow_) return;
  seq_.final_byte = c;
  seq_.param_count = std::min(seq_.param_count, VtSequence::kMaxParams);
  actions.csi_dispatch(seq_);
}

void VtParser::dispatch_esc(unsigned char c, VtActions& actions) {
  state_ = State::kGround;
  if (overflow_) return;
  seq_.final_byte = c;
  actions.esc_dispatch(seq_);
}

void VtParser::step(unsigned char c, VtActions& actions) {
  if (c == kCan || c == kSub) {
    state_ = State::kGround;
    return;
  }
  if (c == kEsc) {
    state_ = State::kEscape;
    clear_sequence();
    return;
  }
  if (c == kDel || c >= 0x80) return;  // ignored outside text
  const bool in_string = state_ >= State::kOscString;
  if (c < 0x20) {
    if (!in_string) {
      actions.execute(c);
    } else if (c == kBel) {
      state_ = State::kGround;  // BEL ends a string as ST does
    }
    return;
  }
  switch (state_) {
    case State::kGround:
      return;  // printable bytes never reach here
    case State::kEscape:
      if (is_intermediate(c)) {
        collect_intermediate(c);
        state_ = State::kEscapeIntermediate;
      } else if (c == '[') {
        state_ = State::kCsiEntry;
      } else if (c == ']') {
        state_ = State::kOscString;
      } else if (c == 'P') {
        state_ = State::kDcsEntry;
      } else if (c == 'X' || c == '^' || c == '_') {
        state_ = State::kIgnoredString;
      } else {
        dispatch_esc(c, actions);
      }
      return;
    case State::kEscapeIntermediate:
      if (is_intermediate(c)) {
        collect_intermediate(c);
      } else {
        dispatch_esc(c, actions);
      }
      return;
    case State::kCsiEntry:
      if (is_private_marker(c)) {
        seq_.private_marker = c;
        state_ = State::kCsiParam;
        return;
      }
      [[fallthrough]];
    case State::kCsiParam:
      if (is_param_byte(c)) {
        param_byte(c);
        state_ = State::kCsiParam;
      } else if (is_private_marker(c)) {
        state_ = State::kCsiIgnore;
      } else if (is_intermediate(c)) {
        collect_intermediate(c);
        state_ = State::kCsiIntermediate;
      } else {
        dispatch_csi(c, actions);
      }
      return;
    case State::kCsiIntermediate:
      if (is_intermediate(c)) {
        collect_intermediate(c);
      } else if (is_final(c)) {
        dispatch_csi(c, actions);
      } else {
        state_ = State::kCsiIgnore;
      }
      return;
    case State::kCsiIgnore:
      if (is_final(c)) state_ = State::kGround;
      return;
    case State::kDcsEntry:
    case State::kDcsParam:
      if (is_param_byte(c) || (state_ == State::kDcsEntry && is_private_marker(c))) {
        state_ = State::kDcsParam;
      } else if (is_private_marker(c)) {
        state_ = State::kDcsIgnore;
      } else if (is_intermediate(c)) {
        state_ = State::kDcsIntermediate;
      } else {
        state_ = State::kDcsPassthrough;
      }
      return;
    case State::kDcsIntermediate:
      if (is_final(c)) {
        state_ = State::kDcsPassthrough;
      } else if (!is_intermediate(c)) {
        state_ = State::kDcsIgnore;
      }
      return;
    case State::kOscString:
    case State::kDcsPassthrough:
    case State::kDcsIgnore:
    case State::kIgnoredString:
      return;  // string contents are not kept
  }
}

}  // namespace vorlane::pty_log
