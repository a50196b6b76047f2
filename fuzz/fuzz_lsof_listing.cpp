// lsof's listing, from its raw output to the records: decoded as the tool runner decodes it,
// checked for the header, parsed.
#include "FuzzCheck.h"

#include "scanner/LsofParser.h"
#include "scanner/ToolRunner.h"

#include <QSet>
#include <QStringDecoder>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString text =
        decoder.decode(QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (decoder.hasError() || !vettra::looksLikeLsofListing(text))
        return 0; // the scan reports bad output and parses nothing
    QSet<qint64> ports;
    for (const vettra::PortProcess& p : vettra::parseLsofOutput(text)) {
        // One record a port, a real port, named by the tool's first column.
        VETTRA_FUZZ_CHECK(p.port() >= 1 && p.port() <= 65535);
        VETTRA_FUZZ_CHECK(!ports.contains(p.port()));
        ports.insert(p.port());
        VETTRA_FUZZ_CHECK(!p.processName().isEmpty());
    }
    return 0;
}
