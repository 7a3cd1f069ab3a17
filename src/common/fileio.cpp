#include "common/fileio.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qel {

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected(std::string("read error"));
  // A directory opens as a stream on some platforms but reads nothing.
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return std::unexpected(std::string("Is a directory"));
  return data;
}

std::expected<void, std::string> write_file(const std::filesystem::path& p,
                                            std::string_view content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.flush();
  if (!out) return std::unexpected(std::string(std::strerror(errno)));
  return {};
}

std::string error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

}  // namespace qel
