#pragma once

#include "scanner/PortScanner.h"
#include "scanner/ProcessDetails.h"

#include <QString>

#include <memory>
#include <optional>

namespace vettra {

class Defaults;

// The source called `name` ("tools", or "native" where the kernel answers), or nullptr when no
// source of that name can serve here.
std::shared_ptr<PortSource> makePortSource(const QString& name);

// Whether `name` names a source at all, whether or not it can serve on this system.
bool isKnownPortSource(const QString& name);

// The source for a "portSource" preference: "tools" forces the listing tools; otherwise the
// kernel's own answer where it is available, else the tools.
std::shared_ptr<PortSource> portSourceForPreference(const std::optional<QString>& preference);

// The source with its records completed by their processes' details where this system can tell
// them (command, folder, project, ...); the source itself elsewhere, or when it is null.
// Each listing waits at most settle for the working folders it starts reading; reach Process reads
// nothing of them (what a stop needs).
std::shared_ptr<PortSource>
withProcessDetails(std::shared_ptr<PortSource> source,
                   DetailsReach reach = DetailsReach::Everything,
                   std::chrono::milliseconds settle = defaultDetailsSettle);

// The source for the "portSource" preference of these settings.
std::shared_ptr<PortSource> defaultPortSource(const Defaults& settings);

} // namespace vettra
