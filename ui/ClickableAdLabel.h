#pragma once
// The promotional panel: a label whose left click the window turns into the
// command its picture's button names. GUI thread only.

#include <QLabel>

class QMouseEvent;

namespace zavri {

class ClickableAdLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableAdLabel(QWidget* parent = nullptr);

Q_SIGNALS:
    void activated(); // a left click

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace zavri
