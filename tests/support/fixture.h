// The regression program's fixture: one isolated home per test process, a
// fresh agent id per test run, and the clean-up of what an id left behind.
#pragma once

#include <string>
#include <string_view>

namespace qel::test {

// Builds <tmp>/qel-18.7.1-test-<pid>-<ns> with its "qel" subfolder and points
// HOME, USERPROFILE, QEL_HOME and QEL_TRAMPOLINE_GUARD at it. Runs once per
// process; concurrent callers wait for the first one to finish. A temporary
// folder the system cannot name, or a failure to set a variable, is a
// FatalError.
void setup_test_home();

// label + "-" + pid + "-" + nanoseconds since the Unix epoch.
std::string unique_agent_name(std::string_view label);

// Deletes the id's alarm file, the alarm file's lock file and the agent
// folder; never fails.
void cleanup_agent(std::string_view id);

}  // namespace qel::test
