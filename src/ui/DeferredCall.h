#pragma once

#include <functional>

namespace vettra {

// Runs work on the main thread after a delay. The views take one from their owner, so that tests
// can move time by hand.
using Scheduler = std::function<void(int delayMs, std::function<void()> work)>;

// Runs work after delayMs through scheduler, or on a precise single-shot timer of the main
// thread's event loop when there is no scheduler. Nothing scheduled is ever cancelled.
void callAfter(const Scheduler& scheduler, int delayMs, std::function<void()> work);

} // namespace vettra
