#pragma once

#include <QtGlobal>

#include <functional>

class QObject;
class QVariantAnimation;

namespace vettra {

// A boolean that is drawn as an eased 0…1 value moving towards it.
class EasedFlag {
public:
    EasedFlag(QObject* owner, int durationMs, std::function<void()> onFrame);
    void set(bool on, bool animate = true);
    bool value() const { return on; }
    qreal progress() const;

private:
    QVariantAnimation* animation;
    bool on = false;
};

} // namespace vettra
