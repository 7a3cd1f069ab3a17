// How kest's listings reach their reader: JSON lines for programs (a pipe, a
// file, or --json), an aligned table for a person at a terminal. Outside
// text shown in a table goes through shown(), so a message body can neither
// break the table's lines nor send control sequences to the terminal.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

// A text as one line may quote it: ill-formed UTF-8 becomes U+FFFD and
// control characters are written as \xNN.
std::string shown(std::string_view text);

// The same, cut to at most `limit` characters, the last one then "…".
std::string shown_cut(std::string_view text, std::size_t limit);

struct Table {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  // each as many cells as headers
};

// Columns padded to their widest cell (in characters) and parted by two
// blanks; the last column is not padded. Cells are written as given: the
// caller passes outside text through shown(). Nothing at all for no rows.
std::string render_table(const Table& table);

// Whether a listing goes out as a table: only to a terminal, and only when
// the command line did not ask for JSON.
bool wants_table(bool json_asked);

// "45s", "12m", "3h", "4d": how long ago a second was, rounded down. A time
// in the future reads "0s".
std::string age_text(std::int64_t then, std::int64_t now);

}  // namespace qel
