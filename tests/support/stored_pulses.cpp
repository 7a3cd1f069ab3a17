/*
 * Tallies an agent's spool by pulse message: pulses_stored reads each body, and pulse_message
 * reduces it to the key counted.
 */
#include "support/stored_pulses.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/kestery.h"
#include "common/spool.h"
#include "common/sqlite_db.h"

namespace qel::test {

std::string pulse_message(const std::string& body) {
  if (!body.starts_with("TIMED PULSE (target=")) return std::string(kNoPulse);
  const auto fired = body.find("; fired=");
  // The search starts at the fired part, so a "): " inside the target is passed over, and one
  // inside the message stays in it. The + 3 below skips the "): " itself: "; fired=T): tea" gives
  // "tea".
  const auto colon = body.find("): ", fired);
  return fired == std::string::npos || colon == std::string::npos ? std::string(kNoPulse)
                                                                  : body.substr(colon + 3);
}

std::map<std::string, int> pulses_stored(std::string_view agent) {
  std::map<std::string, int> out;
  auto conn = open_spool(agent, kestery_dir());
  if (!conn) {
    ADD_FAILURE() << conn.error().text();
    return out;
  }
  auto select = Statement::prepare(conn->get(), "SELECT body FROM messages");
  if (!select) {
    ADD_FAILURE() << select.error().text();
    return out;
  }
  while (select->step() == SQLITE_ROW) ++out[pulse_message(select->text(0))];
  return out;
}

}  // namespace qel::test
