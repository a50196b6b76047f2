/*
 * Chooses what lists the ports: the kernel or the listing tools. The settings' preference goes
 * through portSourceForPreference() to makePortSource(), where a null kernel source leads to the
 * tools instead.
 */
#include "scanner/DefaultPortSource.h"

#include "scanner/PlatformSource.h"
#include "scanner/ToolPortSource.h"
#include "stores/Defaults.h"

namespace vettra {

std::shared_ptr<PortSource> makePortSource(const QString& name) {
    if (name == QLatin1String("tools"))
        return std::make_shared<ToolPortSource>();
    if (name == QLatin1String("native"))
        return makeKernelPortSource();
    return nullptr;
}

bool isKnownPortSource(const QString& name) {
    return name == QLatin1String("tools") || name == QLatin1String("native");
}

std::shared_ptr<PortSource> portSourceForPreference(const std::optional<QString>& preference) {
    // An unset preference or an unknown name differs from "tools" too, and so tries the kernel
    // first.
    if (preference != QLatin1String("tools")) {
        if (auto native = makePortSource(QStringLiteral("native")))
            return native;
    }
    return makePortSource(QStringLiteral("tools"));
}

std::shared_ptr<PortSource> withProcessDetails(std::shared_ptr<PortSource> source,
                                               DetailsReach reach,
                                               std::chrono::milliseconds settle) {
    // Null passes through, so a caller can wrap the result of makePortSource() unchecked.
    return source ? withPlatformDetails(std::move(source), reach, settle) : source;
}

std::shared_ptr<PortSource> defaultPortSource(const Defaults& settings) {
    return portSourceForPreference(settings.value(Settings::portSource));
}

} // namespace vettra
