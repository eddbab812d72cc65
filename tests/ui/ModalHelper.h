#pragma once
// Answers modal windows in widget tests. A modal box or dialog runs its own
// event loop, so the test cannot act after the call that opens it; instead it
// arms a poll first (QTimer::singleShot on the GUI thread, every 10 ms) that
// finds QApplication::activeModalWidget(), records what it shows and acts on it.
// GUI thread only. Header-only.
//
//   auto box = zavri::test::answer_next_box(QMessageBox::Ok);
//   QTest::mouseClick(dialog.button, Qt::LeftButton);   // opens the box
//   EXPECT_TRUE(box->seen);
//   EXPECT_EQ(box->title, "Invalid URL");
//
// Chaining works: an action may arm the next poll before it closes its window
// (for a dialog that itself opens a box).

#include <QAbstractButton>
#include <QPushButton>
#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace zavri::test {

// What the answered window showed.
struct SeenModal {
    bool seen = false;
    QString class_name;      // e.g. "QMessageBox", "zavri::ScheduleDialog"
    QString title;           // windowTitle()
    QString text;            // QMessageBox::text()
    QString informative;     // QMessageBox::informativeText()
    bool has_checkbox = false;
    QString checkbox_text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButton default_button = QMessageBox::NoButton; // what Enter presses
};

namespace detail {

template <typename T>
void poll_modal(std::shared_ptr<SeenModal> seen, std::function<void(T*)> act, int remaining_ms)
{
    QWidget* top = QApplication::activeModalWidget();
    T* found = top != nullptr && top->isVisible() ? qobject_cast<T*>(top) : nullptr;
    if (found == nullptr) {
        if (remaining_ms > 0) {
            QTimer::singleShot(10, qApp, [seen, act, remaining_ms] {
                poll_modal<T>(seen, act, remaining_ms - 10);
            });
        }
        return;
    }
    seen->seen = true;
    seen->class_name = QString::fromLatin1(found->metaObject()->className());
    seen->title = found->windowTitle();
    if (auto* box = qobject_cast<QMessageBox*>(found)) {
        seen->text = box->text();
        seen->informative = box->informativeText();
        seen->icon = box->icon();
        seen->default_button = box->standardButton(box->defaultButton());
        if (box->checkBox() != nullptr) {
            seen->has_checkbox = true;
            seen->checkbox_text = box->checkBox()->text();
        }
    }
    act(found);
}

} // namespace detail

// The first modal window of type T (QWidget: any) that is active within
// timeout_ms is recorded and handed to act, which must close it (or arrange
// for it to close). Returns the record, filled once the window was seen.
template <typename T = QWidget>
std::shared_ptr<SeenModal> on_next_modal(std::function<void(T*)> act, int timeout_ms = 5000)
{
    auto seen = std::make_shared<SeenModal>();
    QTimer::singleShot(0, qApp, [seen, act, timeout_ms] { detail::poll_modal<T>(seen, act, timeout_ms); });
    return seen;
}

// Presses a standard button of the next modal QMessageBox, ticking its check
// box first when tick_checkbox is true. A button the box lacks rejects it.
inline std::shared_ptr<SeenModal> answer_next_box(QMessageBox::StandardButton button = QMessageBox::Ok,
                                                  bool tick_checkbox = false, int timeout_ms = 5000)
{
    return on_next_modal<QMessageBox>(
        [button, tick_checkbox](QMessageBox* box) {
            if (tick_checkbox && box->checkBox() != nullptr) {
                box->checkBox()->setChecked(true);
            }
            if (QAbstractButton* b = box->button(button)) {
                b->click();
            } else {
                box->reject();
            }
        },
        timeout_ms);
}

// Rejects (Escape) the next modal dialog of type T, e.g. a file dialog.
template <typename T = QDialog>
std::shared_ptr<SeenModal> reject_next_dialog(int timeout_ms = 5000)
{
    return on_next_modal<T>([](T* dialog) { dialog->reject(); }, timeout_ms);
}

} // namespace zavri::test
