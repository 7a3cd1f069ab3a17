// Event blocks: what the listener tells its host on standard output.
//
// Every delivered message becomes one "<EVENT ...>...</EVENT>" text. Message
// text is escaped so that no body can close a tag or forge an attribute;
// line feeds become "<br>" and carriage returns "&#13;", so an alarm or msg
// event is one line for any reader, whether it ends lines at LF, CR or CRLF.
// The one body that passes unchanged is a file_drop event forwarded by the
// agent it names as its sender; anything else that looks like an event is
// shown as the msg it is.
// All functions are pure except render_event and write_stdout_text, which
// write to standard output; those may be called from any thread, and each
// text goes out whole, never interleaved with another.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/pulse_text.h"

namespace qel {

// "&", "<", ">" and '"' as entities, the ampersand first so the entities
// made later are not escaped again, and every carriage return as "&#13;".
// A line feed stays: an attribute that may hold one is not written as such
// (see format_event).
std::string escape_attr(std::string_view text);
// escape_attr, then every line feed as "<br>".
std::string escape_body(std::string_view text);

// True when `body` is exactly one file_drop event as file_drop_event writes
// it (kind, path and from attributes, each escaped, no content, no line end)
// and its from attribute names `sender`, who must not be empty: a listener
// forwarding a drop to its companion. Such a body is written unchanged.
bool is_forwarded_file_drop(std::string_view body, std::string_view sender);

// The file_drop event, without a line end: it travels as a message body.
std::string file_drop_event(std::string_view kind, std::string_view path, std::string_view sender);

// The complete event text for one message, line feed included: a forwarded
// file drop unchanged, an alarm (a pulse the agent sent itself) or a msg.
std::string format_event(std::string_view own, std::string_view sender, std::string_view body);

// Writes format_event(own, sender, body) to standard output.
void render_event(std::string_view own, std::string_view sender, std::string_view body);

// Writes one complete text to standard output, unbuffered and under a
// process-wide lock, so it reaches the host whole and at once. Everything the listener prints on
// standard output goes through here. A failed write is the fatal error
// "Failed to write to stdout".
void write_stdout_text(std::string_view text);
// The same, saying in `written` how much of `text` went out, also when the
// write fails: whoever writes several events at once learns which of them
// the host has.
void write_stdout_text(std::string_view text, std::size_t& written);

}  // namespace qel
