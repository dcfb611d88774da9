/*
 * Fetches the Python logger, keeps its reference for good, and asks it whether a level is enabled.
 */
#include "common/logging.hpp"

namespace common {

Logger::Logger(const char *name) {
    logger_ = import_attr("logging", "getLogger")(name).release();
}

bool Logger::enabled(int level) const {
    return truthy(logger_.attr("isEnabledFor")(level));
}

}  // namespace common
