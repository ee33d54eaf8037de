// SipHash-1-3 with both keys 0 (one compression round, three finalisation rounds).
// A text hashes as its bytes followed by one 0xFF byte: siphash13_text("app") == 0xeca7fc6847df65af.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vorlane::watcher {

std::uint64_t siphash13(std::span<const unsigned char> bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0);
std::uint64_t siphash13_text(std::string_view text);

}  // namespace vorlane::watcher
