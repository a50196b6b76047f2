/*
 * Paints the settings controls by hand and sizes each one from its own font, so layouts follow the
 * text. Controls that show a symbol beside text share two helpers, one that measures and one that
 * paints; both derive the symbol size from the font, and the spacing used in a size hint has to
 * match the one used in painting. Colours are looked up from the palette during each paint rather
 * than stored. The segmented control draws only the track, its child buttons draw themselves above
 * it, and a button group holds the selection, with each button's id equal to its index.
 */
#include "ui/SettingsWidgets.h"

#include "desktop/Symbols.h"
#include "ui/PanelStyle.h"

#include <QButtonGroup>
#include <QFocusEvent>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>

namespace vettra {
namespace {

// Symbols are sized to the text beside them.
qreal symbolPoints(const QFont& font) {
    // A font set in pixels reports a point size of -1; 10 points stands in for it.
    return Symbols::pixelsForPoints(font.pointSizeF() > 0 ? font.pointSizeF() : 10);
}

// Finds the size by rendering the symbol; the black ink has no influence on the result. An empty
// name or a null pixmap gives an empty size, which is how callers tell that there is no symbol to
// draw.
QSize symbolSize(const QString& name, const QFont& font) {
    if (name.isEmpty())
        return {};
    const QPixmap pm = Symbols::pixmap(name, symbolPoints(font), Qt::black, QFont::Normal);
    return pm.isNull() ? QSize() : pm.size();
}

// Symbol then text, centred in rect.
void paintSymbolAndText(QPainter& p, const QRect& rect, const QString& symbol, const QString& text,
                        const QFont& font, const QColor& ink, int spacing) {
    const QFontMetrics fm(font);
    const QSize sym = symbolSize(symbol, font);
    const int textWidth = fm.horizontalAdvance(text);
    // The spacing separates two things, so it drops out when either is absent.
    const int gap = sym.isEmpty() || text.isEmpty() ? 0 : spacing;
    const int total = sym.width() + gap + textWidth;
    // In a rect 100 wide starting at 0, a 16 wide symbol, a gap of 6 and 50 of text make 72, so
    // the symbol starts at 14 and the text at 36. Content wider than the rect starts left of it
    // and is not elided.
    int x = rect.left() + (rect.width() - total) / 2;
    if (!sym.isEmpty()) {
        const QRectF symRect(x, rect.top() + (rect.height() - sym.height()) / 2.0, sym.width(),
                             sym.height());
        // Text of medium weight or heavier gets a bolder symbol, drawn into the rect measured at
        // normal weight.
        Symbols::paint(&p, symRect, symbol, symbolPoints(font), ink,
                       font.weight() >= QFont::Medium ? QFont::DemiBold : QFont::Normal);
        x += sym.width() + gap;
    }
    p.setFont(font);
    p.setPen(ink);
    p.drawText(QRect(x, rect.top(), textWidth + 1, rect.height()), Qt::AlignVCenter | Qt::AlignLeft,
               text);
}

// One choice of the segmented control. QAbstractButton draws nothing itself, so each state is
// painted here; an idle segment is text alone and lets the parent's track show through.
class SegmentButton : public QAbstractButton {
public:
    SegmentButton(const QString& text, QWidget* parent)
        : QAbstractButton(parent) {
        setText(text);
        setAccessibleName(text);
        setCheckable(true);
        // For a button in a QButtonGroup, the group's exclusive flag decides what may be checked,
        // not this one.
        setAutoExclusive(true);
        // The small control size, so that the picker leaves its row's explanation one line.
        setFont(PanelStyle::subheadline());
        // A click does not take the focus, so the ring below, drawn for any focus, does not follow
        // the mouse.
        setFocusPolicy(Qt::TabFocus);
    }

    QSize sizeHint() const override {
        const QFontMetrics fm(font());
        // Leaves 6 on each side and 4 above and below: text 40 by 16 gives a segment of 52 by 24.
        return {fm.horizontalAdvance(text()) + 12, fm.height() + 8};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = isDark(palette());
        // The inset leaves room for the focus ring, whose 1.5 wide pen reaches 0.75 outside this
        // rect.
        const QRectF r = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        // Checked is tested first, so pressing the segment that is already chosen does not change
        // its background.
        if (isChecked()) {
            p.setPen(QPen(QColor(0, 0, 0, dark ? 60 : 30), 0.8));
            p.setBrush(dark ? QColor(99, 99, 102) : QColor(255, 255, 255));
            p.drawRoundedRect(r, 4.5, 4.5);
        } else if (isDown()) {
            const QColor press = withAlpha(systemColor(SystemColor::SecondaryFill, dark), 0.2);
            p.setPen(Qt::NoPen);
            p.setBrush(press);
            p.drawRoundedRect(r, 4.5, 4.5);
        }
        if (hasFocus()) {
            const QColor ring = withAlpha(palette().color(QPalette::Highlight), 0.7);
            p.setPen(QPen(ring, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(r, 4.5, 4.5);
        }
        QColor ink = systemColor(SystemColor::Primary, dark);
        if (!isEnabled())
            ink = systemColor(SystemColor::Tertiary, dark);
        p.setPen(ink);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }
};

} // namespace

SettingsButton::SettingsButton(const QString& text, Look buttonLook, QWidget* parent)
    : QAbstractButton(parent)
    , look(std::move(buttonLook)) {
    setText(text);
    setAccessibleName(text);
    setFont(look.font);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // paintEvent calls ink without testing it, and calling an empty std::function throws. An
    // absent fill is left alone, because there it means that no background is drawn.
    if (!look.ink)
        look.ink = [](const QPalette& pal) { return systemColor(SystemColor::Primary, pal); };
}

// Measures what paintSymbolAndText will draw, with the same font and look.spacing; a change to one
// needs the same change in the other.
QSize SettingsButton::contentSize() const {
    const QFontMetrics fm(font());
    const QSize sym = symbolSize(look.symbol, font());
    const int gap = sym.isEmpty() ? 0 : look.spacing;
    return {sym.width() + gap + fm.horizontalAdvance(text()), std::max(sym.height(), fm.height())};
}

// With the default Look, a 16 by 16 symbol and text 60 by 16 make a content of 82 by 16 and a
// button of 106 by 32.
QSize SettingsButton::sizeHint() const {
    const QSize content = contentSize();
    return {content.width() + 2 * look.horizontalPadding,
            content.height() + 2 * look.verticalPadding};
}

QSize SettingsButton::minimumSizeHint() const {
    return sizeHint();
}

void SettingsButton::focusInEvent(QFocusEvent* event) {
    // The ring marks where the keyboard is; focus that arrives with the window stays unmarked.
    focusFromKeyboard = event->reason() == Qt::TabFocusReason ||
                        event->reason() == Qt::BacktabFocusReason ||
                        event->reason() == Qt::ShortcutFocusReason;
    // The base handler requests a repaint, which then reads the flag set above.
    QAbstractButton::focusInEvent(event);
}

void SettingsButton::enterEvent(QEnterEvent* event) {
    hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void SettingsButton::leaveEvent(QEvent* event) {
    hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void SettingsButton::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    if (look.fill) {
        QColor fill = look.fill(pal);
        // Pressed is tested before hovered because both usually hold during a click. darker(112)
        // divides the colour's value by 1.12, so 224 becomes 200; lighter(104) multiplies it by
        // 1.04, so 200 becomes 208.
        if (isDown())
            fill = fill.darker(112);
        else if (hovered)
            fill = fill.lighter(104);
        p.setPen(Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(r, look.radius, look.radius);
    }
    QColor ink = look.ink(pal);
    // Without a background to tint, the ink itself has to show hover and press.
    if (!look.fill && (isDown() || hovered))
        ink = isDown() ? ink.darker(120) : ink.lighter(108);
    paintSymbolAndText(p, rect(), look.symbol, text(), font(), ink, look.spacing);
    // Drawn last, to lie over the fill. Its path runs 1.5 inside the widget's edge and the pen is
    // 2 wide, so it covers 0.5 to 2.5 and is not cut off.
    if (hasFocus() && focusFromKeyboard) {
        const QColor ring = withAlpha(pal.color(QPalette::Highlight), 0.8);
        p.setPen(QPen(ring, 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(r.adjusted(1, 1, -1, -1), look.radius, look.radius);
    }
}

SettingsSymbolLabel::SettingsSymbolLabel(const QString& symbolName, const QString& text,
                                         SystemColor colorTone, const QFont& font, QWidget* parent)
    : QWidget(parent)
    , symbol(symbolName)
    , label(text)
    , tone(colorTone) {
    setFont(font);
    setAccessibleName(text);
    // With a fixed policy, layouts give the label exactly its sizeHint.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

// The gap of 4 must equal the one passed in paintEvent. A symbol 14 wide and text 40 wide need 14
// + 4 + 40 + 1 = 59; the last pixel matches the extra one in the text rect of paintSymbolAndText.
QSize SettingsSymbolLabel::sizeHint() const {
    const QFontMetrics fm(font());
    const QSize sym = symbolSize(symbol, font());
    return {sym.width() + (sym.isEmpty() ? 0 : 4) + fm.horizontalAdvance(label) + 1,
            std::max(sym.height(), fm.height())};
}

void SettingsSymbolLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintSymbolAndText(p, rect(), symbol, label, font(), systemColor(tone, palette()), 4);
}

KeyCap::KeyCap(const QString& key, QWidget* parent)
    : QLabel(key, parent) {
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    // Monospaced fonts draw arrows such as ⇧ at half the height of a letter; a symbol key gets
    // a larger size so that it reads as well as a named one.
    const bool symbolKey = key.size() == 1 && !key.at(0).isLetterOrNumber();
    // With a 10-point body font, "⇧" gets 14.5 points and "P" gets 10.
    mono.setPointSizeF(PanelStyle::body().pointSizeF() * (symbolKey ? 1.45 : 1.0));
    // A named key ("Super") is a word, not a glyph: set in the text face at the small size, it
    // stays about as compact as the one-glyph caps beside it and leaves the row's explanation
    // one line.
    setFont(key.size() > 1 ? PanelStyle::subheadline() : mono);
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    // These margins count twice: sizeHint adds them, and paintEvent centres the key in the
    // contentsRect they leave.
    setContentsMargins(5, 3, 5, 3);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAccessibleName(key);
}

QSize KeyCap::sizeHint() const {
    // Every cap has the height of a letter key, whatever size its own glyph is drawn at.
    QFont letters = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    letters.setPointSizeF(PanelStyle::body().pointSizeF());
    const QMargins m = contentsMargins();
    // Width comes from the key's own font, height from the letter font. A glyph 12 wide with
    // letters 16 high gives a cap of 22 by 22.
    return {fontMetrics().horizontalAdvance(text()) + m.left() + m.right(),
            QFontMetrics(letters).height() + m.top() + m.bottom()};
}

// Replaces QLabel's drawing entirely; the base handler is not called, or the text would be drawn
// twice.
void KeyCap::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const bool dark = isDark(palette());
    const QColor fill = withAlpha(systemColor(SystemColor::SecondaryFill, dark), 0.15);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 4, 4);
    p.setPen(systemColor(SystemColor::Primary, dark));
    p.setFont(font());
    p.drawText(contentsRect(), Qt::AlignCenter, text());
}

SettingsSegmentedControl::SettingsSegmentedControl(const QStringList& segments,
                                                   const QString& accessibleName, QWidget* parent)
    : QWidget(parent)
    , group(new QButtonGroup(this)) {
    setAccessibleName(accessibleName);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(1, 1, 1, 1);
    row->setSpacing(0);
    group->setExclusive(true);
    for (int i = 0; i < segments.size(); ++i) {
        auto* button = new SegmentButton(segments[i], this);
        // The id is the position in the list, which lets the index methods pass their argument
        // straight to the group.
        group->addButton(button, i);
        row->addWidget(button);
    }
    // idClicked reports clicks and not setChecked, which is what keeps setCurrentIndex quiet. It
    // also fires for a click on the segment already chosen, so a receiver may be told the same
    // index twice.
    connect(group, &QButtonGroup::idClicked, this, [this](int id) {
        update();
        Q_EMIT activated(id);
    });
}

int SettingsSegmentedControl::currentIndex() const {
    return group->checkedId();
}

// An index without a segment, such as -1, clears the selection.
void SettingsSegmentedControl::setCurrentIndex(int index) {
    if (QAbstractButton* button = group->button(index)) {
        button->setChecked(true);
    } else if (QAbstractButton* checked = group->checkedButton()) {
        // An exclusive group refuses to clear its last choice; lift that for a moment.
        group->setExclusive(false);
        checked->setChecked(false);
        // Restored at once, or later clicks could leave several segments checked.
        group->setExclusive(true);
    }
    update();
}

// Returns null for an index without a segment. The button stays owned by the control.
QAbstractButton* SettingsSegmentedControl::segment(int index) const {
    return group->button(index);
}

// Qt paints a parent before its children, so the track ends up beneath the segments.
void SettingsSegmentedControl::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor track = withAlpha(systemColor(SystemColor::SecondaryFill, palette()),
                                   isDark(palette()) ? 0.3 : 0.14);
    p.setPen(Qt::NoPen);
    p.setBrush(track);
    p.drawRoundedRect(QRectF(rect()), 6, 6);
}

} // namespace vettra
