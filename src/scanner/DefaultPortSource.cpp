#include "scanner/DefaultPortSource.h"

#include "scanner/ToolPortSource.h"
#include "stores/Defaults.h"

#ifdef VETTRA_HAS_NATIVE_SOURCE
#include "scanner/NativePortSource.h"
#include "scanner/ProcessDetailsCache.h"
#endif

namespace vettra {

std::shared_ptr<PortSource> makePortSource(const QString& name) {
    if (name == QLatin1String("tools"))
        return std::make_shared<ToolPortSource>();
#ifdef VETTRA_HAS_NATIVE_SOURCE
    if (name == QLatin1String("native"))
        return makeNativePortSource();
#endif
    return nullptr;
}

bool isKnownPortSource(const QString& name) {
    return name == QLatin1String("tools") || name == QLatin1String("native");
}

std::shared_ptr<PortSource> portSourceForPreference(const std::optional<QString>& preference) {
    if (preference != QLatin1String("tools")) {
        if (auto native = makePortSource(QStringLiteral("native")))
            return native;
    }
    return makePortSource(QStringLiteral("tools"));
}

std::shared_ptr<PortSource> withProcessDetails(std::shared_ptr<PortSource> source) {
#ifdef VETTRA_HAS_NATIVE_SOURCE
    if (source)
        return std::make_shared<DetailedPortSource>(std::move(source));
#endif
    return source;
}

std::shared_ptr<PortSource> defaultPortSource() {
    return portSourceForPreference(Defaults::standard().stringValue(QStringLiteral("portSource")));
}

} // namespace vettra
