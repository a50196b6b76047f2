#pragma once

#include <QScrollBar>

class QAbstractScrollArea;

namespace vettra {

// A thin scroll bar laid over the right edge of a scroll area instead of beside it, so the
// content keeps its whole width whether or not it scrolls: rows keep their place when a list
// grows past the panel. It follows the area's own vertical bar, which stays hidden, and shows
// only while there is something to scroll.
class OverlayScrollBar : public QScrollBar {
    Q_OBJECT
public:
    static constexpr int thickness = 6;
    static constexpr int edgeGap = 2;

    // Lays one over the area; the area owns it.
    static OverlayScrollBar* attach(QAbstractScrollArea* area);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit OverlayScrollBar(QAbstractScrollArea* area);
    void follow();
    void place();

    QAbstractScrollArea* area;
};

} // namespace vettra
