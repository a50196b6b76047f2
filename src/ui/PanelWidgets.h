#pragma once

#include "desktop/SystemColors.h"

#include <QAbstractButton>
#include <QFont>
#include <QMargins>
#include <QWidget>

#include <optional>

namespace vettra {

// A borderless button that draws only its label: a symbol, a text, or both side by side, tinted
// with a system colour of the current palette. Optionally on a rounded background.
class PlainButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PlainButton(QWidget* parent = nullptr);

    void setSymbol(const QString& name, qreal points, QFont::Weight weight = QFont::Normal);
    void setLabel(const QString& text, const QFont& font);
    void setTint(SystemColor tint, qreal opacity = 1.0);
    void setPadding(const QMargins& padding);
    void setSpacing(int spacing);
    void setBackground(SystemColor fill, qreal opacity, qreal radius);

    QString symbol() const { return symbolName; }
    SystemColor tint() const { return tintColor; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QSizeF symbolBox() const;

    QString symbolName;
    qreal symbolPoints = 0;
    QFont::Weight symbolWeight = QFont::Normal;
    QString labelText;
    QFont labelFont;
    SystemColor tintColor = SystemColor::Secondary;
    qreal tintOpacity = 1.0;
    QMargins padding;
    int spacing = 4;
    std::optional<SystemColor> fill;
    qreal fillOpacity = 0;
    qreal radius = 0;
};

// A thin horizontal rule across the full width.
class Divider : public QWidget {
    Q_OBJECT
public:
    explicit Divider(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace vettra
