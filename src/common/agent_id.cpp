#include "common/agent_id.h"

#include "common/fatal.h"
#include "common/text.h"

namespace qel {

namespace {

char ascii_upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool equals_ascii_nocase(std::string_view a, std::string_view upper) {
  if (a.size() != upper.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != upper[i]) return false;
  }
  return true;
}

// Windows opens a device, not a file, for these names whatever follows the
// first dot ("nul.json" is NUL), and blanks before that dot are dropped too.
bool is_reserved_device_name(std::string_view id) {
  std::string_view stem = id.substr(0, id.find('.'));
  while (stem.ends_with(' ')) stem.remove_suffix(1);
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL"}) {
    if (equals_ascii_nocase(stem, name)) return true;
  }
  if (stem.size() < 4) return false;
  const std::string_view prefix = stem.substr(0, 3);
  if (!equals_ascii_nocase(prefix, "COM") && !equals_ascii_nocase(prefix, "LPT")) return false;
  const std::string_view digit = stem.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // The superscript digits one, two and three (U+00B9, U+00B2, U+00B3).
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

}  // namespace

bool is_valid_agent_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.size() > kMaxAgentIdBytes) return false;
  // Windows drops a trailing dot or blank from a name, so "a." would be
  // agent "a"'s folder; refused everywhere so a home means the same on
  // every platform.
  if (id.ends_with('.') || id.ends_with(' ')) return false;
  for (const char c : id) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case '<':
      case '>':
      case '"':
      case '|':
      case '?':
      case '*':
        return false;
      default:
        break;
    }
  }
  return is_valid_utf8(id) && !is_reserved_device_name(id);
}

std::string agent_id_rule() {
  return "(empty, \".\", \"..\", not UTF-8, longer than " + std::to_string(kMaxAgentIdBytes) +
         " bytes, ends in \".\" or a blank, a Windows device name such as NUL or COM1, or holds "
         "/ \\ : < > \" | ? * or a control character)";
}

void require_valid_agent_id(std::string_view id) {
  if (!is_valid_agent_id(id)) fatal("Invalid agent id", "\"" + utf8_lossy(id) + "\"");
}

}  // namespace qel
