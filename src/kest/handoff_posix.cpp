#include "kest/handoff.h"

namespace qel {

const std::string_view KEST_EXE_NAME = "kest";

}  // namespace qel
