// The queue in the window: the footer's line of how many wait, each waiting
// row's place, and the commands on the line (start one now, move one, start
// or stop the queue). The rule itself is the controller's. GUI thread only.
#include "ui/MainWindow.h"

#include "core/DownloadStatus.h"
#include "ui/guard.h"
#include "ui/theme.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QShortcut>
#include <QTableView>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <map>

namespace zavri {

// Must run before _wire_queue, whose closing show_queue writes to the label and button made here.
// The button's "Stop queue" text is only a start value; show_queue sets it from the controller's
// state.
void MainWindow::_build_queue_footer(QHBoxLayout* footer, QWidget* panel)
{
    queue_label = new QLabel(panel);
    queue_label->setStyleSheet(QString::fromLatin1(SUMMARY_QSS));
    queue_toggle = new QPushButton(QStringLiteral("Stop queue"), panel);
    queue_toggle->setStyleSheet(QString::fromLatin1(FOOTER_BUTTON_QSS));
    queue_toggle->setCursor(Qt::PointingHandCursor);
    footer->addWidget(queue_label);
    footer->addWidget(queue_toggle);
    footer->addSpacing(12);
    connect(queue_toggle, &QPushButton::clicked, this, [this] { guarded(this, [this] { toggle_queue(); }); });
}

// Needs the table, the model and the footer widgets to exist already: the shortcuts hang on the
// table, and the last call fills the footer and the rows' places without waiting for a first
// change.
void MainWindow::_wire_queue()
{
    // Many changes come in a burst (a turn of the queue starts several): the
    // line is read once for them.
    connect(&c.signals, &DownloadSignals::queue_changed, this, [this] {
        if (show_queue_posted_)
            return;
        show_queue_posted_ = true;
        QTimer::singleShot(0, this, [this] {
            // Cleared before the read, so a change that arrives during show_queue posts another
            // read instead of being lost, and a failed read cannot block later ones.
            show_queue_posted_ = false;
            show_queue();
        });
    });
    const auto bind = [this](const QKeySequence& keys, std::function<void()> action) {
        auto* shortcut = new QShortcut(keys, table);
        // The keys work only while the table or a child of it has the focus, so Ctrl+Up and
        // Ctrl+Down keep their meaning in other widgets.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        connect(shortcut, &QShortcut::activated, this, [this, action = std::move(action)] { guarded(this, action); });
    };
    bind(QKeySequence(Qt::CTRL | Qt::Key_Up), [this] { move_queued(-1); });
    bind(QKeySequence(Qt::CTRL | Qt::Key_Down), [this] { move_queued(1); });
    show_queue();
}

// Reads the whole line anew and brings rows, label and button into step with it. If the read
// throws, all three keep what they last showed.
void MainWindow::show_queue()
{
    std::vector<std::int64_t> line;
    try {
        line = c.queued();
    } catch (const std::exception&) {
        return; // the next change tells again
    }
    // Places count from 1, which leaves 0 to mean "not waiting". A line of ids 7, 3, 9 gives 7
    // place 1, 3 place 2 and 9 place 3.
    std::map<std::int64_t, int> places;
    for (std::size_t i = 0; i < line.size(); ++i)
        places[line[i]] = static_cast<int>(i) + 1;
    for (const auto& [id, row] : rows) {
        const auto it = places.find(id);
        const int place = it == places.end() ? 0 : it->second;
        // Only rows whose place differs are written and announced. When 7 leaves that line, 7
        // drops to 0, 3 goes to 1 and 9 to 2, while rows outside the line stay untouched.
        if (model->at(row).queue_place == place)
            continue;
        model->edit(row).queue_place = place;
        model->changed(row, COL_STATUS, COL_STATUS);
    }

    const bool started = c.queue_started();
    const int waiting = static_cast<int>(line.size());
    QString text;
    if (!started)
        text = waiting == 0 ? QStringLiteral("Queue stopped") : QStringLiteral("Queue stopped: %1 waiting").arg(waiting);
    else if (waiting > 0)
        text = QStringLiteral("Queue: %1 waiting, %2 at once").arg(waiting).arg(c.max_running());
    queue_label->setText(text);
    // The text stays empty when the queue is started and nothing waits; the label is then hidden,
    // but the button remains.
    queue_label->setVisible(!text.isEmpty());
    queue_toggle->setText(started ? QStringLiteral("Stop queue") : QStringLiteral("Start queue"));
    queue_toggle->setToolTip(started ? QStringLiteral("Start no waiting download until the queue is started again")
                                     : QStringLiteral("Start the waiting downloads, %1 at once").arg(c.max_running()));
}

void MainWindow::start_now()
{
    const auto id = did();
    if (!id)
        return;
    c.start_now(*id);
}

// A step of -1 moves towards the front of the line, 1 towards its end. Without a current download
// nothing happens.
void MainWindow::move_queued(int step)
{
    const auto id = did();
    if (!id)
        return;
    c.move_in_queue(*id, step);
}

void MainWindow::toggle_queue()
{
    if (c.queue_started())
        c.stop_queue();
    else
        c.start_queue();
    show_queue(); // the button tells the new state at once
}

void MainWindow::_queue_menu_entries(QMenu& menu, std::int64_t id)
{
    // If the read fails the line stays empty, so the id is not found and both move entries come
    // out disabled.
    std::vector<std::int64_t> line;
    guarded(this, [&] { line = c.queued(); });
    const auto at = std::find(line.begin(), line.end(), id);
    // The entries hold the id by value, so they act on the download the menu was built for,
    // whatever is selected when one is triggered.
    const auto entry = [&](const QString& text, std::function<void()> action) {
        QAction* a = menu.addAction(text);
        connect(a, &QAction::triggered, this, [this, action = std::move(action)] { guarded(this, action); });
        return a;
    };
    entry(QStringLiteral("Start now"), [this, id] { c.start_now(id); });
    entry(QStringLiteral("Move up"), [this, id] { c.move_in_queue(id, -1); })
        ->setEnabled(at != line.end() && at != line.begin());
    // The test against end() must come first, since at + 1 is not valid there. In a line of 7, 3,
    // 9 the last id, 9, can move up but not down.
    entry(QStringLiteral("Move down"), [this, id] { c.move_in_queue(id, 1); })
        ->setEnabled(at != line.end() && at + 1 != line.end());
    if (c.queue_started())
        entry(QStringLiteral("Stop queue"), [this] { c.stop_queue(); });
    else
        entry(QStringLiteral("Start queue"), [this] { c.start_queue(); });
    menu.addSeparator();
}

} // namespace zavri
