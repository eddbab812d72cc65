// Placeholder so the window links before its commands are written: helper h6
// replaces this whole file with the real command bodies.
#include "ui/MainWindow.h"

#include <QCloseEvent>

namespace zavri {

void MainWindow::add() {}
void MainWindow::act(const QString&) {}
void MainWindow::stop() {}
void MainWindow::remove() {}
void MainWindow::remove_id(std::int64_t, bool) {}
void MainWindow::redownload() {}
void MainWindow::open() {}
void MainWindow::folder() {}
void MainWindow::properties(std::int64_t) {}
void MainWindow::help() {}
void MainWindow::menu(const QPoint&) {}
void MainWindow::detail() {}
void MainWindow::schedule() {}
void MainWindow::check_schedules() {}
void MainWindow::settings() {}
void MainWindow::closeEvent(QCloseEvent* event) { event->accept(); }

} // namespace zavri
