/*
 * Lifts the soft RLIMIT_NOFILE to the hard one and returns the limit in force, which is the old
 * one when setrlimit() fails.
 */
#include "platform/OpenFileLimit.h"

namespace vettra {

std::optional<rlim_t> raiseOpenFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return raised.rlim_cur;
    }
    return limit.rlim_cur;
}

} // namespace vettra
