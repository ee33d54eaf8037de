#include "glyphgraft/webgl_patch.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "glyphgraft/text.h"

namespace glyphgraft {

const std::array<WebglPatch, 7> WEBGL_PATCHES = {{
    {"P1 canvas creation (WebglRenderer only)",
     R"(this._customGlyphs=d,this._canvas=this._coreBrowserService.mainDocument.createElement("canvas"))",
     "this._customGlyphs=d,this._canvas=window.__vorlaneSharedGL.canvas", 1},
    {"P2 GL context acquire", R"(this._gl=this._canvas.getContext("webgl2")",
     R"(this._gl=window.__vorlaneSharedGL.acquire("webgl2")", 1},
    {"P3 DOM attach", "this._core.screenElement.appendChild(this._canvas)",
     "window.__vorlaneSharedGL.registerPane(this._terminal,this._core.screenElement)", 1},
    {"P4 GlyphRenderer viewport+resolution",
     "t.useProgram(this._program),t.viewport(0,0,this._dimensions.device.canvas.width,"
     "this._dimensions.device.canvas.height),t.uniform2f(this._resolutionLocation,"
     "this._dimensions.device.canvas.width,this._dimensions.device.canvas.height)",
     "t.useProgram(this._program),window.__vorlaneSharedGL.applyViewportAndResolution(t,"
     "this._resolutionLocation,this._terminal)",
     1},
    {"P5 canvas resize (4-prop chain \u2192 SharedGL.updateRectFor)",
     "this._canvas.width=this.dimensions.device.canvas.width,this._canvas.height=this.dimensions.device."
     "canvas.height,this._canvas.style.width=`${this.dimensions.css.canvas.width}px`,this._canvas.style."
     "height=`${this.dimensions.css.canvas.height}px`",
     "window.__vorlaneSharedGL.updateRectFor(this._terminal,this.dimensions)", 1},
    {"P6 renderRows entry viewport", "renderRows(t,e){if(!this._isAttached)",
     "renderRows(t,e){window.__vorlaneSharedGL?.applyViewportFor?.(this._gl,this._terminal);"
     "if(!this._isAttached)",
     1},
    {"P7 UMD wrapper -> globalThis only",
     R"(!function(t,e){"object"==typeof exports&&"object"==typeof module?module.exports=e():)"
     R"("function"==typeof define&&define.amd?define([],e):"object"==typeof exports?)"
     R"(exports.WebglAddon=e():t.WebglAddon=e()})",
     "!function(t,e){t.WebglAddon=e()}", 1},
}};

namespace {

constexpr const char* kInputPath = "../node_modules/@xterm/addon-webgl/lib/addon-webgl.js";
constexpr const char* kOutputFolder = "../src/vendor";
constexpr const char* kOutputPath = "../src/vendor/xterm-addon-webgl-patched.js";

PatchOutcome outcome(int status, std::string message) {
  return PatchOutcome{status, std::move(message)};
}

// Reads the whole file; on failure returns the error's description.
std::expected<std::string, std::string> read_file(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(std::generic_category().message(errno));
  std::string data;
  char buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) data.append(buf, got);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return std::unexpected(std::generic_category().message(err));
  return data;
}

// Creates or replaces the whole file; on failure returns the error's description.
std::expected<void, std::string> write_file(const std::string& path, std::string_view data) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return std::unexpected(std::generic_category().message(errno));
  const bool short_write = std::fwrite(data.data(), 1, data.size(), f) != data.size();
  int err = errno;
  const bool close_failed = std::fclose(f) != 0;
  if (!short_write && close_failed) err = errno;
  if (short_write || close_failed) return std::unexpected(std::generic_category().message(err));
  return {};
}

}  // namespace

std::expected<PatchedText, PatchOutcome> patch_text(std::string_view input,
                                                    std::span<const WebglPatch> table) {
  std::string working(input);
  uint64_t total = 0;
  for (const WebglPatch& patch : table) {
    const uint64_t count = count_occurrences(working, patch.pattern);
    if (count != patch.expected) {
      return std::unexpected(outcome(2, "glyphgraft: pattern \"" + std::string(patch.label) + "\" matched " +
                                            std::to_string(count) + " times, expected " +
                                            std::to_string(patch.expected) +
                                            ".\nUpstream xterm.js likely changed; re-grep minified file.\n"));
    }
    working = replace_all(working, patch.pattern, patch.replacement);
    total += count;
  }
  if (working == input) {
    return std::unexpected(
        outcome(3, "glyphgraft: no bytes changed despite matches \u2014 replace logic broken.\n"));
  }
  working = replace_all(working, kSourceMapComment, "");
  trim_end_white_space(working);
  working.append(kExportWrapper);
  return PatchedText{std::move(working), total};
}

PatchOutcome run_webgl_patch(const std::filesystem::path& native_dir) {
  const std::string input_path = (native_dir / kInputPath).string();
  const std::string output_folder = (native_dir / kOutputFolder).string();
  const std::string output_path = (native_dir / kOutputPath).string();

  auto input = read_file(input_path);
  if (!input) return outcome(1, "glyphgraft: cannot read " + input_path + ": " + input.error() + "\n");
  if (!is_valid_utf8(*input)) {
    return outcome(1, "glyphgraft: cannot read " + input_path + ": stream did not contain valid UTF-8\n");
  }

  auto patched = patch_text(*input);
  if (!patched) return patched.error();

  std::error_code ec;
  std::filesystem::create_directories(output_folder, ec);
  if (ec) return outcome(4, "glyphgraft: mkdir " + output_folder + ": " + ec.message() + "\n");

  if (auto written = write_file(output_path, patched->text); !written) {
    return outcome(5, "glyphgraft: write " + output_path + ": " + written.error() + "\n");
  }
  return outcome(0, "glyphgraft: wrote " + output_path + " (" + std::to_string(patched->text.size()) +
                        " bytes, " + std::to_string(patched->replacements) + " replacements across " +
                        std::to_string(WEBGL_PATCHES.size()) + " patches)\n");
}

}  // namespace glyphgraft
