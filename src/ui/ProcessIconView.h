#pragma once

#include "platform/SystemColors.h"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;
class QRectF;

namespace vettra {

class DesktopEntries;

// The small square icon at the left of a port row: the application's own icon when the process
// belongs to one, else a symbol of a well-known developer tool over a tinted circle, else a
// generic terminal symbol. Nothing is kept between drawings.
class ProcessIconView : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSide = 24;

    // An entry of the table of well-known developer tools.
    struct KnownProcess {
        QString symbol;
        SystemColor color = SystemColor::Gray;
        std::optional<QColor> fixedColor; // a colour of its own instead of a system colour

        QColor resolvedColor(bool dark) const;
    };

    ProcessIconView(qint64 pid, QString processName, QWidget* parent = nullptr);

    // The row dims inactive icons (1.0 active, 0.35 inactive).
    void setOpacity(qreal opacity);
    qreal opacity() const { return iconOpacity; }

    // The application icon of the process, found through the desktop entries; nothing for pid
    // 0 or less (no search at all), or when no application with an icon matches.
    static std::optional<QIcon> appIcon(qint64 pid, const QString& processName);
    static std::optional<QIcon> appIcon(qint64 pid, const QString& processName,
                                        const DesktopEntries& entries);

    // The table entry for the process name: the key equals the lower-case name, or the name
    // begins with the key and a space.
    static std::optional<KnownProcess> symbolFor(const QString& processName);

    // Draws the icon for list delegates, in a kSide square centred in frame (scaled if the
    // frame's smaller side differs).
    static void paint(QPainter* painter, const QRectF& frame, qint64 pid,
                      const QString& processName, const QPalette& palette, qreal opacity);
    static void paint(QPainter* painter, const QRectF& frame, const std::optional<QIcon>& icon,
                      const QString& processName, const QPalette& palette, qreal opacity);

    QSize sizeHint() const override { return {kSide, kSide}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    qint64 pid;
    QString processName;
    qreal iconOpacity = 1.0;
};

} // namespace vettra
