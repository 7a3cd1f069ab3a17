/*
 * Prepares listing text in three steps: shown escapes it, shown_cut shortens the escaped result,
 * and render_table measures and pads the finished cells. Widths count UTF-8 code points
 * throughout, so cutting and padding agree. No state outlives a call.
 */
#include "kest/listing.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "common/os.h"
#include "common/text.h"

namespace qel {

namespace {

// Characters, not bytes: every UTF-8 lead byte starts one.
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string shown(std::string_view text) {
  std::string out;
  for (const char c : utf8_lossy(text)) {
    // Where char is signed, bytes from 0x80 up would compare below 0x20 and be escaped, tearing
    // multi-byte characters apart.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out;
}

std::string shown_cut(std::string_view text, std::size_t limit) {
  std::string all = shown(text);
  // A limit of 0 means no cut. Escapes are already expanded, so a newline counts as four
  // characters.
  if (limit == 0 || width(all) <= limit) return all;
  // Cut before the character that would be the limit-th, whole.
  std::size_t chars = 0, at = 0;
  // With limit 4, "abcdef" stops at index 3 and gives "abc…".
  for (; at < all.size(); ++at) {
    if ((static_cast<unsigned char>(all[at]) & 0xC0) == 0x80) continue;
    if (chars == limit - 1) break;
    ++chars;
  }
  all.resize(at);
  return all + "\u2026";
}

std::string render_table(const Table& table) {
  if (table.rows.empty()) return "";
  std::vector<std::size_t> widths;
  for (const auto& h : table.headers) widths.push_back(width(h));
  for (const auto& row : table.rows) {
    for (std::size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], width(row[i]));
    }
  }
  std::string out;
  const auto line = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      text += cells[i];
      // The unsigned subtraction cannot wrap, since widths[i] is the column's maximum, header
      // included.
      if (i + 1 < cells.size()) text += std::string(widths[i] - width(cells[i]) + 2, ' ');
    }
    while (text.ends_with(' ')) text.pop_back();
    out += text + "\n";
  };
  line(table.headers);
  for (const auto& row : table.rows) line(row);
  return out;
}

bool wants_table(bool json_asked) {
  return !json_asked && stdout_is_terminal();
}

std::string age_text(std::int64_t then, std::int64_t now) {
  const std::int64_t secs = std::max<std::int64_t>(0, now - then);
  if (secs < 60) return std::to_string(secs) + "s";
  // Division drops the remainder: 7199 seconds reads "1h", 7200 "2h".
  if (secs < 3600) return std::to_string(secs / 60) + "m";
  if (secs < 86400) return std::to_string(secs / 3600) + "h";
  return std::to_string(secs / 86400) + "d";
}

}  // namespace qel
