#include "kest/when.h"

#include <charconv>
#include <optional>
#include <utility>

#include "common/os.h"

namespace qel {

namespace {

std::optional<std::int64_t> parse_int(std::string_view s) {
  std::int64_t v = 0;
  if (s.empty() || s.front() == '+') return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Fixed-width decimal field, digits only.
std::optional<int> field(std::string_view s, std::size_t pos, std::size_t len) {
  if (pos + len > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool valid_date(int y, int m, int d) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

std::expected<std::int64_t, std::string> parse_delay(std::string_view s, std::int64_t now) {
  static constexpr std::pair<char, std::int64_t> kUnits[] = {
      {'s', 1}, {'m', 60}, {'h', 3600}, {'d', 86400}};
  std::int64_t unit = 1;
  for (const auto& [suffix, secs] : kUnits) {
    if (!s.empty() && s.back() == suffix) {
      unit = secs;
      s.remove_suffix(1);
      break;
    }
  }
  auto n = parse_int(s);
  std::int64_t secs = 0, at = 0;
  if (!n || *n < 0) return std::unexpected("a delay is \"+N\" with an optional unit s, m, h or d");
  if (__builtin_mul_overflow(*n, unit, &secs) || __builtin_add_overflow(now, secs, &at)) {
    return std::unexpected("the delay is too large");
  }
  return at;
}

std::expected<std::int64_t, std::string> parse_datetime(std::string_view s) {
  const auto y = field(s, 0, 4), mo = field(s, 5, 2), d = field(s, 8, 2);
  const auto h = field(s, 11, 2), mi = field(s, 14, 2), se = field(s, 17, 2);
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':' ||
      !y || !mo || !d || !h || !mi || !se || !valid_date(*y, *mo, *d) || *h > 23 || *mi > 59 ||
      *se > 59) {
    return std::unexpected("a date-time is YYYY-MM-DDTHH:MM:SS with an optional UTC offset");
  }
  const std::string_view zone = s.substr(19);
  if (zone.empty()) {
    auto local = epoch_from_local(*y, *mo, *d, *h, *mi, *se);
    if (!local) return std::unexpected("that local time does not exist here");
    return *local;
  }
  int offset = 0;
  if (zone != "Z") {
    const bool colon = zone.size() == 6 && zone[3] == ':';
    const auto oh = field(zone, 1, 2), om = field(zone, colon ? 4 : 3, 2);
    if ((zone.size() != 5 && !colon) || (zone[0] != '+' && zone[0] != '-') || !oh || !om ||
        *oh > 23 || *om > 59) {
      return std::unexpected("a UTC offset is Z, +HH:MM or -HHMM");
    }
    offset = (zone[0] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
  }
  return days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *se - offset;
}

}  // namespace

std::expected<std::int64_t, std::string> parse_when(std::string_view text, std::int64_t now) {
  if (text.starts_with("+")) return parse_delay(text.substr(1), now);
  if (auto n = parse_int(text)) return *n;
  if (text.size() >= 19 && text[4] == '-') return parse_datetime(text);
  return std::unexpected("WHEN is Unix seconds, \"+N[s|m|h|d]\" or YYYY-MM-DDTHH:MM:SS[offset]");
}

}  // namespace qel
