// A container engine's reply on its API socket, read as the container lookup reads it: the HTTP
// reply, then the list of containers and the container it confirms for a listener, by its
// published port and address or by an id.
#include "FuzzCheck.h"
#include "ShownText.h"

#include "scanner/ContainerEngine.h"

#include <QJsonDocument>

#include <cstddef>
#include <cstdint>

namespace {

void checkInfo(const std::optional<vettra::ContainerInfo>& info) {
    if (!info)
        return;
    // What is shown is fit to be shown; an id is only kept when it may go into a request.
    if (info->name)
        VETTRA_FUZZ_CHECK(isShownText(*info->name));
    if (info->image)
        VETTRA_FUZZ_CHECK(isShownText(*info->image));
    if (info->id)
        VETTRA_FUZZ_CHECK(vettra::ContainerEngine::isValidId(*info->id));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray reply(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto response = vettra::ContainerEngine::parseResponse(reply);
    if (!response)
        return 0;
    VETTRA_FUZZ_CHECK(response->body.size() <= reply.size());
    const QJsonDocument doc = QJsonDocument::fromJson(response->body);
    if (!doc.isArray())
        return 0;
    const QString socket = QStringLiteral("/run/fuzz.sock");
    // A listener on one address and on every address; no process, so no namespace is looked at.
    for (const char* host : {"127.0.0.1", "*"}) {
        const vettra::ContainerListener listener{8080, QString::fromLatin1(host), 0};
        checkInfo(vettra::ContainerEngine::confirm(socket, doc.array(), std::nullopt, listener));
        checkInfo(vettra::ContainerEngine::confirm(
            socket, doc.array(),
            QStringLiteral("0123456789ab0123456789ab0123456789ab0123456789ab0123456789ab0123"),
            listener));
    }
    return 0;
}
