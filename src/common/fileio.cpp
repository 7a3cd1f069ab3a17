#include "common/fileio.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace qel {

bool entry_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

namespace {

// Only plain files are read or written. A directory opens as a stream on
// some platforms and then fails inside the stream buffer (libstdc++ throws);
// opening a FIFO, a socket or a device blocks or never ends. Any of them put
// where a data file belongs must not hang or crash the reader.
std::expected<void, std::string> check_plain(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::status(p, ec);
  if (st.type() == std::filesystem::file_type::directory) {
    return std::unexpected(std::string("Is a directory"));
  }
  if (!ec && st.type() != std::filesystem::file_type::regular &&
      st.type() != std::filesystem::file_type::not_found) {
    return std::unexpected(std::string("Not a regular file"));
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  if (auto plain = check_plain(p); !plain) return std::unexpected(plain.error());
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
  if (auto plain = check_plain(p); !plain) return std::unexpected(plain.error());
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
