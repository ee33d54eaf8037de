// PtyLogParser: reads assistant tool calls back from a session's terminal output.
//
// The output is replayed into a private 200-column, 100-line terminal grid. After each feed,
// extract_activities compares the damaged rows with the last text seen on them; when any row changed it
// cuts the screen into blocks (a block opens at a line that is neither blank nor indented; blank lines,
// indented lines and the lines after an unclosed "(" join it), keeps the blocks whose first line is a
// tool-call header, drops the ones already reported (by block key: the header's first 100 characters,
// plus "_lines_" and the block's line count for Search(, Grep(, Glob( and Bash( headers) and turns the
// rest into activities. A block that holds a table (a box drawn from U+250C to U+2514, or two or more
// "|...|" rows) is a "report"; otherwise a block needs an operation prefix.
//
// A header block is read as soon as its header is finished: the cursor has moved off the rows the header
// may take text from (its first row; for a header whose bracket is still open, the rows up to the one
// that closes it, at most five more, a row whose own brackets pair up closing nothing) and, while none
// closes it, rows of its block below them hold text (a cursor gone to draw a status line elsewhere
// finishes no header). A part of a header (its bracket still open) is never stored: when it vanishes, is
// written over or the output ends, it is dropped, and its complete form is read wherever it is drawn. A
// header whose rows were parted by rows moving between them (a scroll region that holds one of them and
// not the other, a line inserted or deleted) is such a part until its rows are written again.
// A complete header row the cursor is still on waits with its lines as last seen: it is read so when it
// is gone before it is finished (its row erased or holding other text, or off the screen), when the output
// ends, or past the eight it keeps waiting (the oldest first). A block whose lines are exactly those of a
// block of the last read-back is not looked at again (it was then: its key is registered, or it is no
// header). The parser's own set of
// reported keys is bounded like the shared history: past its capacity the oldest key goes first.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorlane::pty_log {

struct ParsedActivity {
  std::string raw_log;  // the block's first line as read back from the screen
  std::optional<std::string> operation;
  std::optional<std::string> target;
  std::optional<std::string> content;
  std::optional<std::string> details;  // every line of the block, joined with "\n"
  std::int32_t line_count = 0;
  std::int32_t saved_lines = 0;
  friend bool operator==(const ParsedActivity&, const ParsedActivity&) = default;
};

// Trims every line, drops the empty ones and joins the rest: directly where a word continues (the
// previous line ends with an alphanumeric character or one of "._-" and the next begins with one or with
// one of "._/-"), else with one space.
std::string join_wrapped_lines(const std::vector<std::string_view>& lines);

class PtyLogParser {
 public:
  static constexpr int kColumns = 200;
  static constexpr int kLines = 100;

  // `key` names the shared history of reported blocks (the PTY session id); without one the parser
  // shares nothing.
  PtyLogParser(std::string terminal_id, std::optional<std::string> terminal_name,
               std::optional<std::string> ai_provider, std::optional<std::string> key);
  ~PtyLogParser();
  PtyLogParser(const PtyLogParser&) = delete;
  PtyLogParser& operator=(const PtyLogParser&) = delete;

  // Any bytes; a sequence split across feeds is completed by the next one.
  void feed(std::string_view bytes);
  // The activities of the blocks that changed since the last call. A header block whose header is not
  // finished waits for a later call.
  std::vector<ParsedActivity> extract_activities();
  // After the last feed of the output: extract_activities with no header waiting (a part of a header is
  // dropped).
  std::vector<ParsedActivity> extract_final_activities();
  // The two above, with any internal fault turned into an empty list.
  std::vector<ParsedActivity> extract_activities_guarded() noexcept;
  std::vector<ParsedActivity> extract_final_activities_guarded() noexcept;

  // Back to the state of a new parser with the same arguments (the daemon never calls it; the fuzzer
  // reuses one parser for every input).
  void reset();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vorlane::pty_log
