// The WebGL renderer patch: seven counted literal replacements on the renderer add-on's minified script,
// then the source-map comment removed, trailing white space trimmed and an ES-module export appended.
//
// Paths, relative to the native project's folder (joined with "/", ".." kept as written):
//   input   ../node_modules/@xterm/addon-webgl/lib/addon-webgl.js
//   folder  ../src/vendor
//   output  ../src/vendor/xterm-addon-webgl-patched.js
// Exit statuses: 0 written, 1 input unreadable, 2 a pattern count differs, 3 nothing changed,
// 4 folder not created, 5 output not written.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace glyphgraft {

struct WebglPatch {
  std::string_view label;
  std::string_view pattern;
  std::string_view replacement;
  uint64_t expected;
};

extern const std::array<WebglPatch, 7> WEBGL_PATCHES;

// The source-map comment removed from the patched text wherever it stands.
inline constexpr std::string_view kSourceMapComment = "//# sourceMappingURL=addon-webgl.js.map";

// Appended to the trimmed text: re-exports the add-on's global as an ES module.
inline constexpr std::string_view kExportWrapper =
    "\n\nconst __vorlane_webgl_ns = globalThis.WebglAddon;\n"
    "export const WebglAddon = __vorlane_webgl_ns.WebglAddon;\n"
    "export default __vorlane_webgl_ns.WebglAddon;\n";

struct PatchOutcome {
  int status = 0;
  std::string message;  // the one line (or two) for standard error, ending with "\n"
};

struct PatchedText {
  std::string text;       // the output text: patched, source map removed, trimmed, wrapper appended
  uint64_t replacements;  // the total over every table entry
};

// Steps on text alone: the table in order, each pattern counted in the text as the earlier entries left
// it. A count that differs from the entry's expectation gives status 2, an unchanged text status 3.
// `table` is WEBGL_PATCHES in the tool; tests pass small tables of their own.
std::expected<PatchedText, PatchOutcome> patch_text(std::string_view input,
                                                    std::span<const WebglPatch> table = WEBGL_PATCHES);

// The whole run for the native project's folder `native_dir`: reads, patches, writes, and returns the
// status with its message. Writes nothing unless every pattern matched and the text changed.
PatchOutcome run_webgl_patch(const std::filesystem::path& native_dir);

}  // namespace glyphgraft
