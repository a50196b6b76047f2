#pragma once

#include "scanner/PortScanner.h"

#include <QString>

#include <memory>

namespace vettra {

// The source called `name` ("tools"), or nullptr for a name no source answers to.
std::shared_ptr<PortSource> makePortSource(const QString& name);

// The source a scanner uses when it is given none.
std::shared_ptr<PortSource> defaultPortSource();

} // namespace vettra
