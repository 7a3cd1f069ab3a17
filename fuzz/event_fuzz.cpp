// Feeds arbitrary own ids, senders and bodies to the event formatter, as any
// local process can choose what it sends and under which name. Every event
// the host reads must be one line that says exactly what was sent: read back
// (entities and "<br>" undone) it gives the sender and body again, and no
// text can add a tag or an attribute of its own. Only a file_drop event
// forwarded by the sender it names passes unchanged, and it too is one line
// with no carriage return.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kest/events.h"

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Undoes escape_attr (and, with line_breaks, the "<br>" of escape_body).
// Nothing when the text holds a character the escaping never leaves bare.
std::optional<std::string> unescape(std::string_view s, bool line_breaks) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#13;", '\r'}};
  std::string out;
  while (!s.empty()) {
    if (line_breaks && s.starts_with("<br>")) {
      out += '\n';
      s.remove_prefix(4);
      continue;
    }
    const char c = s.front();
    if (c == '<' || c == '>' || c == '"' || c == '\r' || (line_breaks && c == '\n')) {
      return std::nullopt;
    }
    if (c != '&') {
      out += c;
      s.remove_prefix(1);
      continue;
    }
    const auto* hit =
        std::ranges::find_if(kEntities, [&](const auto& e) { return s.starts_with(e.first); });
    if (hit == std::end(kEntities)) return std::nullopt;
    out += hit->second;
    s.remove_prefix(hit->first.size());
  }
  return out;
}

// Cuts `prefix` off the front of `s`; false when it is not there.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The attribute value up to the closing quotation mark, unescaped.
std::optional<std::string> take_attr(std::string_view& s) {
  const auto end = s.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  auto value = unescape(s.substr(0, end), false);
  s.remove_prefix(end + 1);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool from_self = in.ConsumeBool();
  std::string own = in.ConsumeRandomLengthString(32);
  std::string sender = in.ConsumeRandomLengthString(64);
  const std::string body = in.ConsumeRemainingBytesAsString();
  // Ids hold no line feed, and a sender is the rest of a line
  // ("__REPLY_TO__:<sender>\n"), so neither can.
  std::erase(own, '\n');
  std::erase(sender, '\n');
  if (from_self) sender = own;

  const std::string event = qel::format_event(own, sender, body);
  check(event.ends_with("</EVENT>\n"));
  check(std::ranges::count(event, '\n') == 1);
  check(!event.contains('\r'));
  if (qel::is_forwarded_file_drop(body, sender)) {
    check(event == body + "\n");
    std::string_view rest(event);
    rest.remove_suffix(std::string_view("\"></EVENT>\n").size());
    check(take(rest, "<EVENT type=\"file_drop\" kind=\""));
    const auto kind = take_attr(rest);
    check(kind.has_value() && take(rest, " path=\""));
    const auto path = take_attr(rest);
    check(path.has_value() && take(rest, " from=\""));
    check(unescape(rest, false) == sender);
    return 0;
  }

  std::string_view rest(event);
  rest.remove_suffix(std::string_view("</EVENT>\n").size());
  const auto pulse = qel::parse_timed_pulse(body);
  if (take(rest, "<EVENT type=\"alarm\" target-time=\"")) {
    check(sender == own && pulse.has_value());
    check(take_attr(rest) == pulse->target);
    check(take(rest, " current-time=\""));
    check(take_attr(rest) == pulse->fired);
    check(take(rest, ">"));
    check(unescape(rest, true) == pulse->message);
  } else {
    check(take(rest, "<EVENT type=\"msg\" from=\""));
    check(take_attr(rest) == sender);
    check(take(rest, ">"));
    check(unescape(rest, true) == body);
    // Only a pulse whose times hold a line feed is refused the alarm form.
    check(sender != own || !pulse || pulse->target.contains('\n') || pulse->fired.contains('\n'));
  }
  return 0;
}
