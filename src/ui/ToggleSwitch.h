#pragma once

#include <QCheckBox>

namespace vettra {

// An on/off switch. It is a check box underneath, so keyboard use (Space) and accessibility
// (a check box named after its row) behave as for any check box; only the drawing differs.
class ToggleSwitch : public QCheckBox {
    Q_OBJECT
public:
    explicit ToggleSwitch(const QString& accessibleName, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    void focusInEvent(QFocusEvent* event) override;

private:
    bool focusFromKeyboard = false;
};

} // namespace vettra
