// ps's listing of pids and names, from its raw output to the names the records are given.
#include "FuzzCheck.h"
#include "ShownText.h"

#include "scanner/ToolRunner.h"

#include <QStringDecoder>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text =
        decoder.decode(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (decoder.hasError())
        return 0; // the tool runner reports bad output and parses nothing
    const QHash<qint64, QString> names = vettra::parseProcessNames(text);
    for (auto it = names.begin(); it != names.end(); ++it)
        VETTRA_FUZZ_CHECK(isShownText(it.value()));

    // Records of pids ps named, and of one it did not, with a hostile name of their own.
    vettra::PortList ports;
    if (!names.isEmpty())
        ports.append(vettra::PortProcess(80, names.begin().key(), QStringLiteral("x"), false));
    ports.append(vettra::PortProcess(81, -1, QStringLiteral("a\u202eb\nc"), true));
    const vettra::PortList named = vettra::applyProcessNames(ports, names);
    VETTRA_FUZZ_CHECK(named.size() == ports.size());
    for (const vettra::PortProcess& p : named)
        VETTRA_FUZZ_CHECK(isShownText(p.processName()));
    return 0;
}
