#pragma once

#include <QCheckBox>

namespace vettra {

// The welcome view's check box, drawn so that it reads on the cards in light and dark themes
// alike (the style's own box all but vanishes on a dark card).
class OnboardingCheckBox : public QCheckBox {
    Q_OBJECT
public:
    explicit OnboardingCheckBox(const QString& accessibleName, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool focusFromKeyboard = false;
};

} // namespace vettra
