#pragma once
// The promotional panel: a label that opens the maker's web site on a left
// click. GUI thread only.

#include <QLabel>

class QMouseEvent;

namespace zavri {

class ClickableAdLabel : public QLabel {
    Q_OBJECT
public:
    explicit ClickableAdLabel(QWidget* parent = nullptr);

protected:
    void mousePressEvent(QMouseEvent* event) override;
};

} // namespace zavri
