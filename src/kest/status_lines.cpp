/*
 * Assembles each message as one complete string, newline and any colour codes included, before
 * handing it to write_stderr, which flushes at once; the trace and colour settings are asked for
 * on every line.
 */
#include "kest/status_lines.h"

#include <cstdio>

#include "common/env.h"

namespace qel {

namespace {

// The line in `colour` and then reset, or plain when colours are off.
std::string coloured(std::string_view colour, std::string line) {
  if (!colour_wanted()) return line + "\n";
  // The reset precedes the newline, so the next line starts in the default colour.
  return std::string(colour) + line + "\x1b[0m\n";
}

}  // namespace

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void debug_line(const std::string& text) {
  if (trace_enabled()) write_stderr("[POLL-DEBUG] " + text + "\n");
}

void plain_line(const std::string& text) {
  write_stderr(text + "\n");
}

void status_line(std::string_view icon, std::string_view text) {
  write_stderr(coloured("\x1b[36m", std::string(icon) + " " + std::string(text)));
}

void warn_line(std::string_view text) {
  write_stderr(coloured("\x1b[31m", "\u26a0 " + std::string(text)));
}

}  // namespace qel
