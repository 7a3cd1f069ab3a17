// What the listener says on standard error: status lines, warnings, and the
// trace lines a debug run asks for. Each line goes out in a single write.
#pragma once

#include <string>
#include <string_view>

namespace qel {

void write_stderr(const std::string& line);
// A "[POLL-DEBUG]" line, only when tracing is on.
void debug_line(const std::string& text);
// The line as it is, without colour.
void plain_line(const std::string& text);

// Status lines: cyan with an icon ("✓" progress, "✖" end), and red warnings
// with "⚠".
void status_line(std::string_view icon, std::string_view text);
void warn_line(std::string_view text);

inline constexpr std::string_view kIconOk = "\u2713";
inline constexpr std::string_view kIconEnd = "\u2716";

}  // namespace qel
