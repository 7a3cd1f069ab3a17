#include "kest/events.h"

#include <mutex>
#include <utility>

#include "common/fatal.h"
#include "common/os.h"

namespace qel {

namespace {

constexpr std::string_view kPulseStart = "TIMED PULSE (";
constexpr std::string_view kReplyPrefix = "__REPLY_TO__:";

// One pass over the text; equal to the replacements applied one after the
// other, since no replacement produces a character a later one replaces.
std::string escape(std::string_view text, bool line_breaks) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\n':
        if (line_breaks) {
          out += "<br>";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return out;
}

// The code point of the UTF-8 sequence at the start of `s` and its length,
// or length 0 when the bytes there are not a well-formed sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07u;
  }
  if (len == 0 || s.size() < len) return {0, 0};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  const bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view skip_unicode_space(std::string_view s) {
  while (!s.empty()) {
    const auto [cp, len] = decode_utf8(s);
    if (len == 0 || !is_unicode_space(cp)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view trim_line_feeds(std::string_view s) {
  while (s.ends_with('\n')) s.remove_suffix(1);
  return s;
}

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string escape_attr(std::string_view text) {
  return escape(text, false);
}
std::string escape_body(std::string_view text) {
  return escape(text, true);
}

bool is_raw_event(std::string_view body) {
  return body.starts_with("<EVENT ") && body.ends_with("</EVENT>");
}

std::optional<TimedPulse> parse_timed_pulse(std::string_view body) {
  if (!body.starts_with(kPulseStart)) return std::nullopt;
  const std::string_view rest = body.substr(kPulseStart.size());
  const std::size_t close = rest.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view inner = rest.substr(0, close);
  std::string_view message = rest.substr(close + 1);
  if (message.starts_with(": ")) message.remove_prefix(2);

  if (!inner.starts_with("target=")) return std::nullopt;
  const std::string_view t = inner.substr(7);
  const std::size_t semi = t.find(';');
  if (semi == std::string_view::npos) return std::nullopt;
  const std::string_view r = skip_unicode_space(t.substr(semi + 1));
  if (!r.starts_with("fired=")) return std::nullopt;
  return TimedPulse{std::string(t.substr(0, semi)), std::string(r.substr(6)), std::string(message)};
}

ReplySplit split_reply_to(std::string_view text) {
  if (text.starts_with(kReplyPrefix)) {
    const std::string_view rest = text.substr(kReplyPrefix.size());
    if (const std::size_t lf = rest.find('\n'); lf != std::string_view::npos) {
      return {std::string(rest.substr(0, lf)), std::string(trim_line_feeds(rest.substr(lf + 1)))};
    }
  }
  return {std::string(), std::string(trim_line_feeds(text))};
}

std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view sender) {
  return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" +
         escape_attr(path) + "\" from=\"" + escape_attr(sender) + "\"></EVENT>";
}

std::string format_event(std::string_view own, std::string_view sender, std::string_view body) {
  if (is_raw_event(body)) return std::string(body) + "\n";
  if (sender == own) {
    // The times are attributes, where a line feed stays a line feed: a pulse
    // text whose header holds one (never one this program fired, but anyone
    // can send such a text under the agent's own name) is shown as the msg
    // form instead, so the event still is one line.
    const auto pulse = parse_timed_pulse(body);
    if (pulse && !pulse->target.contains('\n') && !pulse->fired.contains('\n')) {
      return "<EVENT type=\"alarm\" target-time=\"" + escape_attr(pulse->target) +
             "\" current-time=\"" + escape_attr(pulse->fired) + "\">" +
             escape_body(pulse->message) + "</EVENT>\n";
    }
  }
  return "<EVENT type=\"msg\" from=\"" + escape_attr(sender) + "\">" + escape_body(body) +
         "</EVENT>\n";
}

void render_event(std::string_view own, std::string_view sender, std::string_view body) {
  write_stdout_text(format_event(own, sender, body));
}

void write_stdout_text(std::string_view text) {
  std::lock_guard lock(stdout_mutex());
  if (auto r = write_stdout(text); !r) fatal("Failed to write to stdout", r.error());
}

}  // namespace qel
