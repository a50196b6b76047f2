/*
 * Hands work to the given scheduler, or to a Qt timer when that is empty.
 */
#include "ui/DeferredCall.h"

#include <QTimer>

namespace vettra {

void callAfter(const Scheduler& scheduler, int delayMs, std::function<void()> work) {
    if (scheduler)
        scheduler(delayMs, std::move(work));
    else
        QTimer::singleShot(delayMs, Qt::PreciseTimer, std::move(work));
}

} // namespace vettra
