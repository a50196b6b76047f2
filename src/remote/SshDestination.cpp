/*
 * Turns text typed by the user or stored in the settings into destinations that can be put on an
 * ssh command line. Each text goes through SshDestination::check(), whose private constructor
 * leaves no other way to make one from text, and the reader of the setting keeps the good entries
 * and reports the others.
 */
#include "remote/SshDestination.h"

namespace vettra {

namespace {

constexpr qsizetype maxDestinationLength = 255;

bool isRefusedCharacter(QChar c) {
    // Format characters are invisible, such as zero-width marks, and would make two different
    // destinations look alike.
    return c.isSpace() || c.category() == QChar::Other_Control ||
           c.category() == QChar::Other_Format || c.category() == QChar::Separator_Line ||
           c.category() == QChar::Separator_Paragraph;
}

} // namespace

std::optional<SshDestination> SshDestination::check(const QString& text, QString* why) {
    auto refuse = [&](const QString& reason) -> std::optional<SshDestination> {
        // why is written only on refusal; on success it keeps what it held.
        if (why)
            *why = reason;
        return std::nullopt;
    };
    if (text.isEmpty())
        return refuse(QStringLiteral("an empty destination"));
    if (text.size() > maxDestinationLength)
        return refuse(
            QStringLiteral("a destination longer than %1 characters").arg(maxDestinationLength));
    if (text.startsWith(u'-'))
        return refuse(QStringLiteral("a destination may not begin with '-'"));
    for (const QChar c : text)
        if (isRefusedCharacter(c))
            return refuse(QStringLiteral("a destination may not hold whitespace or control "
                                         "characters"));
    return SshDestination(text);
}

QList<SshDestination> destinationsFromSetting(const QVariantList& stored, QStringList* problems) {
    QList<SshDestination> destinations;
    for (const QVariant& element : stored) {
        // Tested by type, since a number would otherwise convert to text and pass as a host.
        if (element.typeId() != QMetaType::QString) {
            if (problems)
                problems->append(QStringLiteral("a remote host that is not a string is ignored"));
            continue;
        }
        QString why;
        const auto destination = SshDestination::check(element.toString(), &why);
        if (!destination) {
            if (problems)
                problems->append(QStringLiteral("remote host refused: %1").arg(why));
            continue;
        }
        // A repeat is dropped without a problem line. "box" and "dev@box" differ in text, so both
        // stay.
        if (!destinations.contains(*destination))
            destinations.append(*destination);
    }
    return destinations;
}

} // namespace vettra
