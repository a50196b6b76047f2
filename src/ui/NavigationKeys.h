#pragma once

#include <QObject>

#include <functional>

class QKeyEvent;
class QWidget;

namespace vettra {

// Four key actions for a view: Up, Down, Return and Escape. Applied to a widget, it takes those
// keys whenever they reach the widget (also from a child that did not use them) and reports them
// handled, so they go no further. Modifier keys are not looked at.
struct NavigationKeys {
    std::function<void()> onUp;
    std::function<void()> onDown;
    std::function<void()> onEnter;
    std::function<void()> onEscape;

    // Runs the action for the key, if the key is one of the four. True when the key is one of
    // them (an absent action still swallows its key).
    bool handle(const QKeyEvent& event) const;

    // Installs the handlers on the widget; they live as long as the widget.
    void apply(QWidget* widget) const;
};

// The event filter that apply() installs.
class NavigationKeysFilter : public QObject {
    Q_OBJECT
public:
    NavigationKeysFilter(NavigationKeys actions, QObject* parent);
    const NavigationKeys& actions() const { return keys; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    NavigationKeys keys;
};

} // namespace vettra
