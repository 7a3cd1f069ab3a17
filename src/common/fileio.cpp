#include "common/fileio.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qel {

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  // A directory opens as a stream on some platforms; reading it then fails
  // (libstdc++ throws from the stream buffer), so it is refused first.
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) return std::unexpected(std::string("Is a directory"));
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected(std::string(std::strerror(errno)));
  std::string data;
  try {
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (in.bad()) return std::unexpected(std::string("read error"));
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
