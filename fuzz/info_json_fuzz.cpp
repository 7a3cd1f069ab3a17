// Feeds arbitrary text to the info.json reader, as a hand-edited or half
// written file would. Whatever the reader accepts must write back, read back
// as the same record and write again as the very same text; otherwise a
// rewrite (mark_busy, a restart) would quietly change an agent's record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/identity.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = qel::parse_info(text);
  if (!record) return 0;

  const auto written = qel::serialize_info(*record);
  if (!written) __builtin_trap();
  const auto reread = qel::parse_info(*written);
  if (!reread || !(*reread == *record)) __builtin_trap();
  const auto rewritten = qel::serialize_info(*reread);
  if (!rewritten || *rewritten != *written) __builtin_trap();
  return 0;
}
