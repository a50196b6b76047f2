#include "scanner/DefaultPortSource.h"

#include "scanner/ToolPortSource.h"

namespace vettra {

std::shared_ptr<PortSource> makePortSource(const QString& name) {
    if (name == QLatin1String("tools"))
        return std::make_shared<ToolPortSource>();
    return nullptr;
}

std::shared_ptr<PortSource> defaultPortSource() {
    return makePortSource(QStringLiteral("tools"));
}

} // namespace vettra
