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

}  // namespace qel::test
