#pragma once

#include "desktop/SystemColors.h"

#include <QAbstractButton>
#include <QLabel>
#include <QWidget>

#include <functional>

class QButtonGroup;

namespace vettra {

using PaletteColor = std::function<QColor(const QPalette&)>;

// A plain button drawn as an optional filled rounded rectangle around a symbol and a text, both
// centred: the donation and update buttons of the settings panel, the welcome view's link.
class SettingsButton : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QString symbol; // drawn before the text; none when empty
        QFont font;
        PaletteColor ink;  // symbol and text
        PaletteColor fill; // no background when absent
        qreal radius = 8;
        int verticalPadding = 8;
        int horizontalPadding = 12;
        int spacing = 6;
    };

    SettingsButton(const QString& text, Look look, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    QSize contentSize() const;

    Look look;
    bool hovered = false;
    bool focusFromKeyboard = false;
};

// A symbol followed by a text in one colour ("Enabled", "On").
class SettingsSymbolLabel : public QWidget {
    Q_OBJECT
public:
    SettingsSymbolLabel(const QString& symbol, const QString& text, SystemColor tone,
                        const QFont& font, QWidget* parent = nullptr);

    QString text() const { return label; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString symbol;
    QString label;
    SystemColor tone;
};

// A key of a keyboard shortcut drawn as a small cap ("Super", "⇧").
class KeyCap : public QLabel {
    Q_OBJECT
public:
    explicit KeyCap(const QString& key, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// Two or more mutually exclusive choices side by side. The segments are checkable buttons in an
// exclusive group, so assistive tools see a named group of radio buttons.
class SettingsSegmentedControl : public QWidget {
    Q_OBJECT
public:
    SettingsSegmentedControl(const QStringList& segments, const QString& accessibleName,
                             QWidget* parent = nullptr);

    int currentIndex() const; // -1 when nothing is selected
    void setCurrentIndex(int index);
    QAbstractButton* segment(int index) const;

Q_SIGNALS:
    // Only the user's choices; setCurrentIndex stays quiet.
    void activated(int index);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QButtonGroup* group;
};

} // namespace vettra
