/*
 * Resolves a SystemColor and a light or dark choice to a concrete colour from a fixed table. The
 * header's palette overload runs isDark first and hands its answer to systemColor, which looks the
 * pair up afresh on each call, so a changed palette takes effect at the next lookup. The donation
 * colour bypasses the table and is the same in both modes.
 */
#include "desktop/SystemColors.h"

namespace vettra {
namespace {

// The table fills this by position, light first; swapping the fields would silently swap the
// themes.
struct Variants {
    QColor light;
    QColor dark;
};

QColor rgba(int r, int g, int b, qreal alpha = 1.0) {
    QColor color(r, g, b);
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// Vettra's palette, light and dark. The foreground styles are translucent ink, so text and
// symbols take a little of whatever they are drawn on; the fill colours are opaque, because the
// views give every fill its own opacity.
Variants variants(SystemColor which) {
    switch (which) {
    case SystemColor::Red:
        return {rgba(255, 59, 48), rgba(255, 69, 58)};
    case SystemColor::Orange:
        return {rgba(255, 149, 0), rgba(255, 159, 10)};
    case SystemColor::Yellow:
        return {rgba(255, 204, 0), rgba(255, 214, 10)};
    case SystemColor::Green:
        return {rgba(40, 205, 65), rgba(50, 215, 75)};
    case SystemColor::Blue:
        return {rgba(0, 122, 255), rgba(10, 132, 255)};
    case SystemColor::Indigo:
        return {rgba(88, 86, 214), rgba(94, 92, 230)};
    case SystemColor::Purple:
        return {rgba(175, 82, 222), rgba(191, 90, 242)};
    case SystemColor::Pink:
        return {rgba(255, 45, 85), rgba(255, 55, 95)};
    case SystemColor::Cyan:
        return {rgba(50, 173, 230), rgba(100, 210, 255)};
    case SystemColor::Gray:
        return {rgba(142, 142, 147), rgba(152, 152, 157)};
    case SystemColor::Primary:
        // Over white, black at 0.85 comes out near grey 38 (0.15 × 255). withAlpha multiplies, so
        // half opacity here gives 0.425.
        return {rgba(0, 0, 0, 0.85), rgba(255, 255, 255, 0.85)};
    case SystemColor::Secondary:
        return {rgba(0, 0, 0, 0.5), rgba(255, 255, 255, 0.55)};
    case SystemColor::Tertiary:
        return {rgba(0, 0, 0, 0.26), rgba(255, 255, 255, 0.25)};
    case SystemColor::SecondaryFill:
        return {rgba(110, 110, 115), rgba(160, 160, 165)};
    case SystemColor::SelectedContentBackground:
        return {rgba(0, 99, 225), rgba(0, 88, 208)};
    case SystemColor::ControlBackground:
        return {rgba(255, 255, 255), rgba(30, 30, 30)};
    }
    // Reached only by a value outside the enumerators; it gets the same pair as Gray.
    return {rgba(142, 142, 147), rgba(152, 152, 157)};
}

} // namespace

bool isDark(const QPalette& palette) {
    // HSL lightness averages the largest and smallest channel: a (30, 30, 30) window gives about
    // 0.12, dark. Exactly 0.5 counts as light.
    return palette.color(QPalette::Window).lightnessF() < 0.5;
}

QColor systemColor(SystemColor which, bool dark) {
    const Variants v = variants(which);
    return dark ? v.dark : v.light;
}

QColor supportButtonColor() {
    static const QColor color = QColor::fromRgbF(1.0f, 0.369f, 0.357f, 1.0f);
    return color;
}

} // namespace vettra
