#pragma once

// Small helpers shared by the settings and welcome view tests.

#include "desktop/SystemColors.h"

#include <QAccessible>
#include <QImage>
#include <QPalette>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

namespace vettra::test {

// The first child whose accessible name is name; the tests reach controls the way assistive
// tools do.
template <class T> T* byName(QWidget* root, const QString& name) {
    for (T* child : root->findChildren<T*>())
        if (child->accessibleName() == name)
            return child;
    return nullptr;
}

inline QAccessible::Role roleOf(QWidget* widget) {
    QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
    return iface ? iface->role() : QAccessible::NoRole;
}

// A permission call that answers only when the test says so, as the real one answers later.
struct PendingPermission {
    std::vector<std::function<void(bool)>> waiting;
    int calls = 0;

    std::function<void(std::function<void(bool)>)> hook() {
        return [this](std::function<void(bool)> then) {
            ++calls;
            waiting.push_back(std::move(then));
        };
    }
    // Delivers answer to every caller still waiting.
    void answer(bool granted) {
        auto now = std::move(waiting);
        waiting.clear();
        for (auto& then : now)
            then(granted);
    }
};

// A login item that records every change and answers with result.
struct FakeLoginItem {
    bool enabled = false;
    bool result = true;
    QString problem; // what it says of its last failure
    std::vector<bool> requests;

    std::function<bool()> isEnabledHook() {
        return [this] { return enabled; };
    }
    std::function<QString()> problemHook() {
        return [this] { return problem; };
    }
    std::function<bool(bool)> setEnabledHook() {
        return [this](bool on) {
            requests.push_back(on);
            if (result)
                enabled = on;
            return result;
        };
    }
};

inline QPalette darkPalette() {
    QPalette pal;
    const QColor window(40, 40, 42), text(235, 235, 240), base(30, 30, 32), button(58, 58, 60);
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, window);
        pal.setColor(group, QPalette::WindowText, text);
        pal.setColor(group, QPalette::Base, base);
        pal.setColor(group, QPalette::AlternateBase, button);
        pal.setColor(group, QPalette::Text, text);
        pal.setColor(group, QPalette::Button, button);
        pal.setColor(group, QPalette::ButtonText, text);
        pal.setColor(group, QPalette::Highlight, QColor(10, 132, 255));
        pal.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    return pal;
}

inline QPalette lightPalette() {
    QPalette pal;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        pal.setColor(group, QPalette::Window, QColor(236, 236, 236));
        pal.setColor(group, QPalette::WindowText, QColor(20, 20, 20));
        pal.setColor(group, QPalette::Base, Qt::white);
        pal.setColor(group, QPalette::Text, QColor(20, 20, 20));
        pal.setColor(group, QPalette::Button, QColor(246, 246, 246));
        pal.setColor(group, QPalette::ButtonText, QColor(20, 20, 20));
        pal.setColor(group, QPalette::Highlight, QColor(0, 122, 255));
        pal.setColor(group, QPalette::HighlightedText, Qt::white);
    }
    return pal;
}

// The widget as it shows, on its palette's window colour.
inline QImage screenshot(QWidget* widget) {
    QImage image(widget->size(), QImage::Format_ARGB32);
    image.fill(widget->palette().color(QPalette::Window));
    widget->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

} // namespace vettra::test
