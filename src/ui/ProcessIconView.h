#pragma once

#include "desktop/SystemColors.h"

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <optional>

class QPainter;
class QRectF;

namespace vettra {

class DesktopIndex;

// The small square icon at the left of a port row: the icon of the running application the
// process is (or the one its name matches), else a symbol of a well-known developer tool over a
// tinted circle, else a generic terminal symbol. The application icon is worked out once per
// process in the background (ProcessIcons); drawing only looks it up.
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

    // The application icon of the process, worked out now: the icon of the running application
    // the process is; failing that, of the first running application whose name matches. Nothing
    // for pid 0 or less (no search at all), or when no such application has an icon. It reads
    // /proc and may walk every process: views use ProcessIcons, which does it off their thread.
    static std::optional<QIcon> appIcon(qint64 pid, const QString& processName,
                                        const DesktopIndex& index);

    // The table entry for the process name: the key equals the lower-case name, or the name
    // begins with the key and a space.
    static std::optional<KnownProcess> symbolFor(const QString& processName);

    // Draws the icon for list delegates, in a kSide square centred in frame (scaled if the
    // frame's smaller side differs); the application icon is what ProcessIcons::shared() knows.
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
