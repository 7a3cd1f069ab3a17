// Whole-file reads and writes with error text, for the small files of the
// home (markers, info.json, alarm files). No locking; callers that need
// atomic replacement write a temporary file and use replace_file (os.h).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qel {

// Whether something is at `p`, following links; false also when the system
// cannot tell.
bool entry_exists(const std::filesystem::path& p);

// The file's bytes, or the OS error text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& p);

// Creates or truncates the file and writes `content` whole.
std::expected<void, std::string> write_file(const std::filesystem::path& p,
                                            std::string_view content);

// Text of a std::error_code as the fatal messages show it.
std::string error_text(const std::error_code& ec);

}  // namespace qel
