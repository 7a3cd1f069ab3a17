#include "kest/handoff.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/fileio.h"
#include "common/kestery.h"
#include "common/os.h"
#include "common/spawn.h"
#include "common/text.h"
#include "kest/delivery.h"
#include "kest/poll_state.h"
#include "kest/status_lines.h"

namespace qel {

namespace fs = std::filesystem;

namespace {

// USERPROFILE, or HOME when USERPROFILE is unset or not valid Unicode. An
// empty value is used as it is (the lookup then runs relative to the
// current directory).
std::optional<fs::path> profile_dir() {
  if (auto up = env_text("USERPROFILE")) return path_from_utf8(*up);
  if (auto home = env_text("HOME")) return path_from_utf8(*home);
  return std::nullopt;
}

// "plugins" → "qel@mokset" → first entry → "installPath"; every other part of
// the host's file is its own business.
std::optional<std::string> install_path_in(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  const auto plugins = doc.find("plugins");
  if (plugins == doc.end() || !plugins->is_object()) return std::nullopt;
  const auto entries = plugins->find("qel@mokset");
  if (entries == plugins->end() || !entries->is_array() || entries->empty()) return std::nullopt;
  const auto& first = entries->front();
  if (!first.is_object()) return std::nullopt;
  const auto install = first.find("installPath");
  if (install == first.end() || !install->is_string()) return std::nullopt;
  return install->get<std::string>();
}

}  // namespace

std::optional<fs::path> find_kest_exe() {
  const auto profile = profile_dir();
  if (!profile) return std::nullopt;
  const auto text = read_file(*profile / ".claude" / "plugins" / "installed_plugins.json");
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded()) return std::nullopt;
  const auto install = install_path_in(doc);
  if (!install) return std::nullopt;
  auto exe = path_from_utf8(*install) / path_from_utf8(KEST_EXE_NAME);
  std::error_code ec;
  if (!fs::exists(exe, ec) || ec) return std::nullopt;
  return exe;
}

std::optional<fs::path> handoff_available() {
  auto target = find_kest_exe();
  if (!target) return std::nullopt;
  const auto self = current_exe();
  if (!self || same_file(*target, *self)) return std::nullopt;
  return target;
}

bool same_file(const fs::path& a, const fs::path& b) {
  if (a == b) return true;
  const auto ca = canonical_file(a);
  const auto cb = canonical_file(b);
  return ca && cb && *ca == *cb;
}

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// The child's environment: ours in order, without any spelling of the two
// handoff variables, which are then set to "1".
EnvList child_environment() {
  EnvList env = env_list();
  std::erase_if(env, [](const auto& kv) {
    return iequals(kv.first, "KEST_HANDOFF_CHILD") || iequals(kv.first, "QEL_TRAMPOLINE_GUARD");
  });
  env.emplace_back("KEST_HANDOFF_CHILD", "1");
  env.emplace_back("QEL_TRAMPOLINE_GUARD", "1");
  return env;
}

// Hands the listener over to the installed agent program. Every path ends the
// process; chains are served by this parent respawning while children bubble.
int handoff(PollState& st, fs::path target) {
  if (env_present("KEST_UNDER_WRAPPER")) {
    plain_line("HANDOFF_DEFER:" + st.p.name);
    // The wrapper takes over: registry row and ready file stay as they are.
    st.listener->abandon();
    return kExitDeferred;
  }
  if (env_present("KEST_HANDOFF_CHILD")) {
    st.listener->close();
    remove_marker(st.ready_path);
    plain_line("HANDOFF_BUBBLE:" + st.p.name);
    return kExitBubble;
  }
  std::vector<std::string> args{"poll", st.p.name, "listen"};
  if (st.p.psyche) {
    args.emplace_back("--psyche");
  } else if (st.p.live) {
    args.emplace_back("--live");
  }
  // This process lives on while the child runs: its claim goes now, or rows
  // a failed mark left claimed would wait behind it until it ends.
  finish_output(st);
  st.claim.reset();
  for (;;) {
    status_line(kIconOk, "HANDOFF:" + st.p.name + " target=" + path_utf8_lossy(target));
    st.listener->close();
    remove_marker(st.ready_path);
    auto code = spawn_and_wait(target, args, child_environment());
    if (!code) {
      warn_line("HANDOFF_FAILED:" + st.p.name + " " + code.error());
      return kExitFailed;
    }
    if (*code != kExitBubble) return *code;
    auto next = handoff_available();
    if (!next) {
      warn_line("HANDOFF_RESPAWN_RACE:" + st.p.name + " handoff_available=None after bubble");
      return kExitBubble;
    }
    target = std::move(*next);
    status_line(kIconOk, "HANDOFF_RESPAWN:" + st.p.name + " next=" + path_utf8_lossy(target));
  }
}

}  // namespace

std::optional<LoopEnd> handoff_check(PollState& st) {
  auto target = handoff_available();
  if (!target) return kGoOn;
  return LoopEnd{handoff(st, std::move(*target))};
}

}  // namespace qel
