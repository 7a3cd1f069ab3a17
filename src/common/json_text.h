// Reading JSON that other processes wrote.
//
// The parser itself is iterative, but serialising and copying a value
// recurse once per nesting level, so a file nested a hundred thousand levels
// deep parses fine and then overflows the stack when it is written back. No
// file this program reads nests anywhere near the limit below, so whatever
// lies deeper is garbage and is left out as the text is parsed.
#pragma once

#include <string_view>

namespace qel {

inline constexpr int kMaxJsonDepth = 256;

// `text` parsed as `Json` (nlohmann::json or ordered_json), or a discarded
// value when it is not JSON; never throws a parse error. Arrays, objects and
// scalars nested deeper than kMaxJsonDepth are left out of their parent, and
// `pruned`, when given, is set to whether any was.
template <class Json>
Json parse_json_text(std::string_view text, bool* pruned = nullptr) {
  bool cut = false;
  const auto bound = [&cut](int depth, typename Json::parse_event_t, Json&) {
    if (depth <= kMaxJsonDepth) return true;
    cut = true;
    return false;
  };
  Json doc = Json::parse(text, bound, /*allow_exceptions=*/false);
  if (pruned != nullptr) *pruned = cut;
  return doc;
}

}  // namespace qel
