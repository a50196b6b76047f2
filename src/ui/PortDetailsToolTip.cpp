/*
 * Turns a port record into labelled lines and, from those, into one rich-text tooltip. lines()
 * puts the details of the record's own process first and adds a line for each further holder;
 * text() calls lines() and wraps the result in markup. Nothing is kept between calls. Values stay
 * plain text until text() escapes them, so a caller that builds markup from lines() has to escape
 * them itself.
 */
#include "ui/PortDetailsToolTip.h"

#include "scanner/ProcessDetails.h"
#include "ui/Localized.h"

namespace vettra::PortDetailsToolTip {

namespace {

// A command line can be as long as the system allows; the tooltip shows its beginning.
constexpr qsizetype commandLimit = 300;

QString shown(const QString& text) {
    return ProcessDetailsText::printable(text);
}

} // namespace

namespace {

QList<Line> detailLines(const PortProcess& record);

} // namespace

QList<Line> lines(const PortProcess& record) {
    QList<Line> result = detailLines(record);
    // The other processes on the port, which a stop of the row stops too.
    const QList<PortHolder>& holders = record.holders();
    // Index 0 is skipped because the row itself stands for that holder: three holders add two
    // lines, one or none adds nothing.
    for (qsizetype i = 1; i < holders.size(); ++i) {
        const PortHolder& h = holders.at(i);
        // Both values go in through a single arg() call, so a name that itself contains %2 is not
        // filled in a second time.
        QString value = QStringLiteral("%1 (PID %2)").arg(shown(h.name), QString::number(h.pid));
        if (!h.addresses.isEmpty())
            value += QStringLiteral(" ") + Texts::tr("on %1").arg(shown(h.addresses.join(u", ")));
        result.append({Texts::tr("Also held by"), value});
    }
    return result;
}

namespace {

QList<Line> detailLines(const PortProcess& record) {
    const ProcessDetails* d = record.details();
    QList<Line> result;
    if (!d)
        return result;
    // Such a process gets a heading and at most its user; the early return leaves out the command,
    // folder and all later lines. When both flags are set, the other user is what the heading
    // tells.
    if (d->isOtherUser || d->isUninspectable) {
        result.append({QString(), d->isOtherUser
                                      ? Texts::tr("Held by another user")
                                      : Texts::tr("Held by a process that cannot be inspected")});
        if (d->user)
            result.append({Texts::tr("User"), shown(*d->user)});
        return result;
    }
    result.append({QString(), ProcessDetails::nameWithProject(record.processName(), d)});
    if (!d->command.isEmpty()) {
        QString command = shown(d->command.join(u' '));
        // Counted in UTF-16 units after printable() has run: a command of 450 becomes 300 plus the
        // ellipsis, while one of exactly 300 stays whole.
        if (command.size() > commandLimit)
            command = command.left(commandLimit) + QStringLiteral("\u2026");
        result.append({Texts::tr("Command"), command});
    }
    if (d->cwd)
        result.append(
            {Texts::tr("Folder"),
             shown(*d->cwd) +
                 (d->isCwdDeleted ? QStringLiteral(" ") + Texts::tr("(deleted)") : QString())});
    // Not read yet (its folder's file system may not answer), or not readable: said so.
    if (d->projectUnknown)
        result.append({Texts::tr("Project"), Texts::tr("unknown (%1)").arg(*d->projectUnknown)});
    // At most one Branch line results: the reason for an unknown branch goes before a branch name,
    // and a name before a detached position.
    if (d->branchUnknown)
        result.append({Texts::tr("Branch"), Texts::tr("unknown (%1)").arg(*d->branchUnknown)});
    else if (d->branch)
        result.append({Texts::tr("Branch"), shown(*d->branch)});
    else if (d->detachedAt)
        result.append(
            {Texts::tr("Branch"), Texts::tr("detached at %1").arg(shown(*d->detachedAt))});
    if (d->user)
        result.append({Texts::tr("User"), shown(*d->user)});
    if (d->startedAt)
        result.append({Texts::tr("Started"), d->startedAt->toLocalTime().toString(
                                                 QStringLiteral("yyyy-MM-dd HH:mm:ss"))});
    if (d->unit)
        result.append({Texts::tr("Unit"), shown(*d->unit)});
    if (d->container) {
        // The name is preferred; without one, the first 12 characters of the id stand in. With no
        // name, id or image the string stays empty and no line is added.
        QString container = d->container->name ? shown(*d->container->name)
                            : d->container->id ? d->container->id->left(12)
                                               : QString();
        if (d->container->image)
            container += QStringLiteral(" (%1)").arg(shown(*d->container->image));
        if (!container.isEmpty())
            result.append({Texts::tr("Container"), container});
    }
    return result;
}

} // namespace

QString text(const PortProcess& record, const QString& firstLine) {
    const QList<Line> all = lines(record);
    if (all.isEmpty())
        return firstLine;
    // Rich text, so that nothing in a value is taken for markup and long values wrap.
    QString html = QStringLiteral("<qt>");
    if (!firstLine.isEmpty())
        html += firstLine.toHtmlEscaped() + QStringLiteral("<br>");
    for (const Line& line : all) {
        if (line.label.isEmpty())
            html += QStringLiteral("<b>%1</b><br>").arg(line.value.toHtmlEscaped());
        else
            html += QStringLiteral("%1: %2<br>")
                        .arg(line.label.toHtmlEscaped(), line.value.toHtmlEscaped());
    }
    // Each line above ends in a four-character break and at least one line was written, so this
    // removes exactly the last break.
    html.chop(4);
    return html + QStringLiteral("</qt>");
}

} // namespace vettra::PortDetailsToolTip
