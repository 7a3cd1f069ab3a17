#include "kest/events.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>

#include "common/fatal.h"
#include "common/os.h"
#include "common/text.h"

namespace qel {

namespace {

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
      case '\r':
        // Many line readers end a line at a carriage return too: a raw one
        // would split the event for them.
        out += "&#13;";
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

// escape_attr undone: the five entities it writes back into their
// characters. Nothing for a text escape_attr never writes: a bare "<", ">",
// '"', carriage return or line feed, or an "&" that starts no entity of its.
std::optional<std::string> unescape_attr(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#13;", '\r'}};
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    const char c = text.front();
    if (c == '<' || c == '>' || c == '"' || c == '\r' || c == '\n') return std::nullopt;
    if (c != '&') {
      out += c;
      text.remove_prefix(1);
      continue;
    }
    const auto* hit = std::ranges::find_if(
        kEntities, [&](const auto& entity) { return text.starts_with(entity.first); });
    if (hit == std::end(kEntities)) return std::nullopt;
    out += hit->second;
    text.remove_prefix(hit->first.size());
  }
  return out;
}

// Cuts `prefix` off the front of `s`; false when it is not there.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The attribute value up to the next quotation mark, which must be followed
// by `next`; unescaped. An escaped value holds no quotation mark.
std::optional<std::string> take_attr(std::string_view& s, std::string_view next) {
  const std::size_t end = s.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  auto value = unescape_attr(s.substr(0, end));
  s.remove_prefix(end);
  if (!take(s, next)) return std::nullopt;
  return value;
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

bool is_forwarded_file_drop(std::string_view body, std::string_view sender) {
  if (sender.empty()) return false;
  std::string_view rest = body;
  if (!take(rest, "<EVENT type=\"file_drop\" kind=\"")) return false;
  const auto kind = take_attr(rest, "\" path=\"");
  if (!kind) return false;
  const auto path = take_attr(rest, "\" from=\"");
  if (!path) return false;
  const auto from = take_attr(rest, "\"></EVENT>");
  if (!from || !rest.empty() || *from != sender) return false;
  // Written exactly as file_drop_event writes it, or it is no forwarded drop.
  return file_drop_event(*kind, *path, *from) == body;
}

std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view sender) {
  return "<EVENT type=\"file_drop\" kind=\"" + escape_attr(kind) + "\" path=\"" +
         escape_attr(path) + "\" from=\"" + escape_attr(sender) + "\"></EVENT>";
}

std::string format_event(std::string_view own, std::string_view sender, std::string_view body) {
  if (is_forwarded_file_drop(body, sender)) return std::string(body) + "\n";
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
  std::size_t written = 0;
  write_stdout_text(text, written);
}

void write_stdout_text(std::string_view text, std::size_t& written) {
  std::lock_guard lock(stdout_mutex());
  if (auto r = write_stdout(text, &written); !r) fatal("Failed to write to stdout", r.error());
}

}  // namespace qel
