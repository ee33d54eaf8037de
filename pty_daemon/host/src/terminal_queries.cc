#include "pty_host/terminal_queries.h"

#include <array>

namespace vorlane::pty {
namespace {

struct QueryReply {
  std::string_view query;
  std::string_view reply;
};

using namespace std::string_view_literals;

constexpr std::array<QueryReply, 10> kTerminalQueryReplies = {{
    {"\x1b[0c"sv, "\x1b[?62;22c"sv},
    {"\x1b[c"sv, "\x1b[?62;22c"sv},
    {"\x1b[>0c"sv, "\x1b[>1;0;0c"sv},
    {"\x1b[>c"sv, "\x1b[>1;0;0c"sv},
    {"\x1b[>q"sv, "\x1bP>|vorlane-pty(200)\x1b\\"sv},
    {"\x1b[?u"sv, "\x1b[?0u"sv},
    {"\x1b[>4;?m"sv, "\x1b[>4;0$y"sv},
    {"\x1b]11;?"sv, "\x1b]11;rgb:0000/0000/0000\x1b\\"sv},
    {"\x1b]10;?"sv, "\x1b]10;rgb:ffff/ffff/ffff\x1b\\"sv},
    {"\x1b[6n"sv, "\x1b[1;1R"sv},
}};

constexpr std::size_t kLongestQuery = 7;

}  // namespace

std::vector<std::string_view> TerminalQueryScanner::scan(std::string_view chunk) {
  std::string buffer = std::move(carry_);
  carry_.clear();
  buffer.append(chunk);
  std::vector<std::string_view> replies;
  std::size_t i = 0;
  while (i < buffer.size()) {
    if (buffer[i] != '\x1b') {
      ++i;
      continue;
    }
    const std::string_view here = std::string_view(buffer).substr(i);
    bool matched = false;
    for (const QueryReply& entry : kTerminalQueryReplies) {
      if (here.starts_with(entry.query)) {
        replies.push_back(entry.reply);
        i += entry.query.size();
        matched = true;
        break;
      }
    }
    if (matched) continue;
    if (here.size() < kLongestQuery) {
      bool is_prefix = false;
      for (const QueryReply& entry : kTerminalQueryReplies) {
        if (entry.query.size() > here.size() && entry.query.starts_with(here)) is_prefix = true;
      }
      if (is_prefix) {
        carry_.assign(here);
        break;
      }
    }
    ++i;
  }
  return replies;
}

}  // namespace vorlane::pty
