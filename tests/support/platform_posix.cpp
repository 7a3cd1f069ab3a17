#include <cstdlib>

#include "support/test_support.h"

namespace qel::test {

bool on_windows() {
  return false;
}
bool under_wine() {
  return false;
}

void set_env_not_unicode(const std::string& name) {
  ::setenv(name.c_str(), "\xff\xfe", 1);
}

fs::path not_unicode_name(const std::string& tail) {
  return fs::path("\xff\xfe" + tail);
}

}  // namespace qel::test
