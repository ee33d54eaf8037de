// Terminal output to actions: a state machine over bytes (ground, escape, control sequences, the string
// states) with its own UTF-8 decoder. Every byte moves it on; nothing it keeps grows with the input: at
// most kMaxParams parameters, each saturating at kMaxParamValue, at most kMaxIntermediates intermediates,
// and string contents are not kept at all. All state persists between feeds, so a sequence or a character
// split across feeds is completed by the next one.
//
// BEL ends any string as ST does.
//
// Text is decoded in ground state only. A malformed sequence becomes one U+FFFD per maximal invalid
// subpart; a sequence interrupted by a byte that does not continue it becomes one U+FFFD and that byte
// then acts as itself. Decoded C1 controls (U+0080 to U+009F) are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vorlane::pty_log {

// A dispatched escape or control sequence.
struct VtSequence {
  static constexpr int kMaxParams = 16;
  static constexpr int kMaxIntermediates = 2;
  static constexpr std::uint32_t kMaxParamValue = 65535;

  std::array<std::uint32_t, kMaxParams> params{};  // 0 where a parameter was left out
  int param_count = 0;
  std::array<unsigned char, kMaxIntermediates> intermediates{};
  int intermediate_count = 0;
  unsigned char private_marker = 0;  // one of "<=>?" before the parameters, or 0
  unsigned char final_byte = 0;

  // The parameter at `index`, `fallback` when absent or 0.
  std::uint32_t param_or(int index, std::uint32_t fallback) const {
    const std::uint32_t value = index < param_count ? params[static_cast<std::size_t>(index)] : 0;
    return value == 0 ? fallback : value;
  }
  bool has_intermediate(unsigned char c) const { return intermediate_count == 1 && intermediates[0] == c; }
  bool plain() const { return private_marker == 0 && intermediate_count == 0; }
};

// What the parser asks of a terminal.
class VtActions {
 public:
  // Printable ASCII (0x20 to 0x7E), at least one byte.
  virtual void print_ascii(std::string_view run) = 0;
  // A decoded character past ASCII that is not a C1 control (U+FFFD for malformed input).
  virtual void print(char32_t c) = 0;
  // A C0 control (0x00 to 0x1F, ESC, CAN and SUB excepted).
  virtual void execute(unsigned char c) = 0;
  virtual void esc_dispatch(const VtSequence& seq) = 0;
  virtual void csi_dispatch(const VtSequence& seq) = 0;

 protected:
  ~VtActions() = default;
};

class VtParser {
 public:
  void feed(std::string_view bytes, VtActions& actions);
  // Back to ground state with nothing pending.
  void reset() { *this = VtParser(); }

 private:
  enum class State : std::uint8_t {
    kGround,
    kEscape,
    kEscapeIntermediate,
    kCsiEntry,
    kCsiParam,
    kCsiIntermediate,
    kCsiIgnore,
    kOscString,
    kDcsEntry,
    kDcsParam,
    kDcsIntermediate,
    kDcsPassthrough,
    kDcsIgnore,
    kIgnoredString,  // SOS, PM, APC
  };
  // From kOscString on, the states are strings: controls in them are ignored.

  // One byte outside text: a control, or a byte of a sequence or string.
  void step(unsigned char c, VtActions& actions);
  // The first byte of a character past ASCII.
  void decode(unsigned char c, VtActions& actions);
  void emit(char32_t c, VtActions& actions);
  void clear_sequence();
  void collect_intermediate(unsigned char c);
  void param_byte(unsigned char c);
  void dispatch_csi(unsigned char c, VtActions& actions);
  void dispatch_esc(unsigned char c, VtActions& actions);

  State state_ = State::kGround;
  VtSequence seq_;
  bool in_subparam_ = false;  // after ':' the digits belong to a sub-parameter, which is not kept
  bool overflow_ = false;     // more intermediates than kept: the sequence is consumed, not dispatched

  // UTF-8 decoding: the bytes still needed, the value so far, and the range the next byte must fall in.
  int utf8_needed_ = 0;
  char32_t utf8_value_ = 0;
  unsigned char utf8_lower_ = 0x80;
  unsigned char utf8_upper_ = 0xBF;
};

}  // namespace vorlane::pty_log
