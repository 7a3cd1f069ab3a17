#include "kest/file_drops.h"

#include <filesystem>
#include <string>
#include <vector>

#include "common/fileio.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/send.h"
#include "common/text.h"
#include "kest/events.h"
#include "kest/poll_state.h"
#include "kest/status_lines.h"

namespace qel {

namespace {

// The extension is what follows the last dot; a name whose only dot leads it
// (".msg") has none. Compared in the platform's own form: a Windows name that
// is not valid UTF-16 has no UTF-8 spelling, yet may still end in ".msg".
bool has_msg_extension(const fs::path& p) {
  const fs::path::string_type name = p.filename().native();
  const fs::path::string_type msg = fs::path("msg").native();
  const auto dot = name.rfind(fs::path::value_type('.'));
  return dot != fs::path::string_type::npos && dot != 0 &&
         name.compare(dot + 1, fs::path::string_type::npos, msg) == 0;
}

struct FileDrop {
  std::string kind;
  std::string path;
};

// The host leaves <work dir>/.claude/<name>-commune.md and -signoff.md; only
// their presence and path matter, never their content.
std::vector<FileDrop> find_file_drops(const fs::path& work_dir, const std::string& name) {
  std::vector<FileDrop> drops;
  for (const char* kind : {"commune", "signoff"}) {
    const fs::path candidate = work_dir / ".claude" / path_from_utf8(name + "-" + kind + ".md");
    if (!entry_exists(candidate)) continue;
    // The file system's own spelling, whatever spelling of the working
    // directory the host started us in.
    const auto final_path = canonical_file(candidate);
    drops.push_back({kind, path_text(final_path ? *final_path : candidate)});
  }
  return drops;
}

void clear_markers(const fs::path& agent) {
  for (const char* marker : {"ready", "poison", ".idle-ready", ".has-messages"}) {
    remove_marker(agent / marker);
  }
  delete_inbox_messages(agent / "inbox");
}

}  // namespace

// Failures to list or delete are ignored: what stays is deleted next time.
void delete_inbox_messages(const fs::path& inbox) {
  std::error_code ec;
  for (fs::directory_iterator it(inbox, ec), end; !ec && it != end; it.increment(ec)) {
    if (has_msg_extension(it->path())) remove_marker(it->path());
  }
}

// Forwards every drop to the companion agent; a signoff then ends the loop.
// The drop files stay: a commune is forwarded again on every tick.
std::optional<LoopEnd> file_drop_step(PollState& st) {
  if (!st.work_dir) return kGoOn;
  for (const auto& drop : find_file_drops(*st.work_dir, st.p.name)) {
    // send_message never throws and never ends the caller: a failed forward
    // is the companion's loss, not the listener's end.
    send_message(st.p.name + "-psyche", st.p.name,
                 file_drop_event(drop.kind, drop.path, st.p.name));
    if (drop.kind == "signoff") {
      status_line(kIconEnd, "STOP:" + st.p.name + " (signoff dropped)");
      remove_marker(st.ready_path);
      st.listener->close();
      clear_markers(st.agent_dir);
      return LoopEnd{kExitOk};
    }
  }
  return kGoOn;
}

}  // namespace qel
