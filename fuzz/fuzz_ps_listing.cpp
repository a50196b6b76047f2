// ps's listing of pids and names, from its raw output to the names the records are given.
#include "FuzzCheck.h"

#include "scanner/ToolRunner.h"

#include <QStringDecoder>

#include <cstddef>
#include <cstdint>

namespace {

// What printableName promises: nothing that can break a line or reorder the text around it.
bool printable(const QString& name) {
    for (const char32_t c : name.toUcs4()) {
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f ||
            (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069) || c == 0x2028 ||
            c == 0x2029)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text =
        decoder.decode(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (decoder.hasError())
        return 0; // the tool runner reports bad output and parses nothing
    const QHash<qint64, QString> names = vettra::parseProcessNames(text);
    for (auto it = names.begin(); it != names.end(); ++it)
        VETTRA_FUZZ_CHECK(printable(it.value()));

    // Records of pids ps named, and of one it did not, with a hostile name of their own.
    vettra::PortList ports;
    if (!names.isEmpty())
        ports.append(vettra::PortProcess(80, names.begin().key(), QStringLiteral("x"), false));
    ports.append(vettra::PortProcess(81, -1, QStringLiteral("a\u202eb\nc"), true));
    const vettra::PortList named = vettra::applyProcessNames(ports, names);
    VETTRA_FUZZ_CHECK(named.size() == ports.size());
    for (const vettra::PortProcess& p : named)
        VETTRA_FUZZ_CHECK(printable(p.processName()));
    return 0;
}
