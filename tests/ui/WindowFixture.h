#pragma once
// A main window on a temporary HOME with a real controller, a real history file
// and the local test server, plus the small steps the command tests share.
// GUI thread only. Header-only, but UrlCatcher needs moc: every test file that
// includes this header ends with #include "moc_WindowFixture.cpp".

#include "core/DownloadRecord.h"
#include "core/config.h"
#include "support/TempDir.h"
#include "support/TestServer.h"
#include "ui/MainWindow.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLabel>
#include <QMenu>
#include <QObject>
#include <QPointer>
#include <QItemSelectionModel>
#include <QTableView>
#include "ui/DownloadFilterProxy.h"
#include "ui/DownloadTableModel.h"
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Readable failure messages for Qt texts.
inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace zavri::test {

// Collects the URLs that would have gone to the desktop, so that no test
// starts a file manager or a viewer.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> urls;
public Q_SLOTS:
    void handle(const QUrl& url) { urls.push_back(url); }
};

// One entry of a context menu as the user sees it.
struct MenuEntry {
    QString text; // "-" for a separator
    bool enabled = true;
    bool operator==(const MenuEntry&) const = default;
};

inline void PrintTo(const MenuEntry& e, std::ostream* os)
{
    *os << '"' << e.text.toStdString() << '"' << (e.enabled ? "" : " (disabled)");
}

class WindowTest : public ::testing::Test {
protected:
    TempDir home{"zavri-ui-home"};
    AppPaths paths;
    TestServer server;
    NetworkOptions network;
    std::unique_ptr<MainWindow> w;
    UrlCatcher catcher;

    void SetUp() override
    {
        qputenv("HOME", QByteArray::fromStdString(home.str()));
        paths = prepare_app_paths(home.path());
        network.connect_timeout = std::chrono::milliseconds(3000);
        network.read_timeout = std::chrono::milliseconds(5000);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "handle");
        open_window();
    }

    void TearDown() override
    {
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        settle();
        w.reset();
    }

    void open_window()
    {
        w = std::make_unique<MainWindow>(paths, network);
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }

    // Cancels whatever still runs and waits until every engine has ended, so
    // that no engine outlives the server or the temporary directory.
    void settle()
    {
        if (!w)
            return;
        // No waiting download may take the place of a cancelled one.
        w->c.stop_queue();
        for (const auto& [id, engine] : w->c.live_engines())
            engine->cancel();
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->c.live_engines().empty(); }, 15000));
        QTest::qWait(50); // queued signals of the last events
    }

    std::string dest(const std::string& name) const { return (home.path() / name).string(); }

    // A record added as the Add command adds it (row included), not started.
    std::int64_t add_record(const std::string& url, const std::string& path, std::int64_t threads = 0,
                            const std::string& status = "Queued")
    {
        const std::int64_t id = w->c.add_download(url, path, threads);
        if (status != "Queued")
            w->c.db.update(id, {{"status", status}});
        w->addrow(*w->c.db.get(id));
        return id;
    }

    // The toolbar button with this caption.
    QToolButton* toolbar_button(const char* text) const
    {
        for (QToolButton* b : w->findChildren<QToolButton*>())
            if (b->text() == QLatin1String(text))
                return b;
        ADD_FAILURE() << "no toolbar button " << text;
        return nullptr;
    }

    void select(std::int64_t id) { w->select_download(id); }
    void select_none() { w->table->selectionModel()->clear(); }

    std::optional<DownloadRecord> record(std::int64_t id) const { return w->c.db.get(id); }
    std::string stored_status(std::int64_t id) const
    {
        const auto r = record(id);
        return r ? r->status : std::string("<no record>");
    }
    bool wait_row_status(std::int64_t id, const QString& text, int ms = 5000)
    {
        return QTest::qWaitFor([&] { return row_status(id) == text; }, ms);
    }
    QString row_status(std::int64_t id) const
    {
        const auto it = w->rows.find(id);
        if (it == w->rows.end())
            return QStringLiteral("<no row>");
        return w->row_text(id, MainWindow::COL_STATUS);
    }

    // The status cell's tooltip: the reason of a "Failed" row.
    QString status_tip(std::int64_t id) const
    {
        const auto it = w->rows.find(id);
        if (it == w->rows.end())
            return QStringLiteral("<no row>");
        return w->model->data(w->model->index(it->second, MainWindow::COL_STATUS), Qt::ToolTipRole).toString();
    }

    ::testing::AssertionResult wait_status(std::int64_t id, const std::string& status, int ms = 15000)
    {
        if (QTest::qWaitFor([&] { return stored_status(id) == status; }, ms))
            return ::testing::AssertionSuccess();
        const auto r = record(id);
        if (!r)
            return ::testing::AssertionFailure() << "no record " << id;
        return ::testing::AssertionFailure() << "record " << id << " is \"" << r->status << "\", error \""
                                             << r->error << "\", " << r->downloaded << " of " << r->total_size
                                             << " bytes, not \"" << status << "\"";
    }

    // A resource that trickles so that a download stays running for the test.
    void serve_slow(const std::string& path, std::int64_t size = 8 << 20, std::int64_t rate = 64 << 10)
    {
        Resource r;
        r.size = size;
        r.rate = rate;
        server.set(path, r);
    }

    // Starts a slow single-connection download and waits until bytes arrive.
    std::int64_t start_running(const std::string& name)
    {
        serve_slow("/" + name);
        const std::int64_t id = add_record(server.url("/" + name), dest(name), 1);
        w->c.start(id);
        EXPECT_TRUE(QTest::qWaitFor([&] {
            const auto r = record(id);
            return r && r->downloaded > 0;
        }, 15000));
        return id;
    }

    static void write_file(const std::filesystem::path& p, const std::string& content)
    {
        std::ofstream(p, std::ios::binary) << content;
    }

    // The point in the table's viewport at the middle of a download's row.
    QPoint row_point(std::int64_t id) const
    {
        const QModelIndex shown = w->proxy->mapFromSource(w->model->index(w->rows.at(id), MainWindow::COL_NAME));
        return w->table->visualRect(shown).center();
    }

    // Runs the context menu at pos and returns its entries; the menu is closed
    // without choosing, or with the entry named `choose`. nullopt: no menu.
    std::optional<std::vector<MenuEntry>> run_menu(const QPoint& pos, const QString& choose = QString())
    {
        auto entries = std::make_shared<std::optional<std::vector<MenuEntry>>>();
        auto done = std::make_shared<bool>(false);
        auto poll = std::make_shared<std::function<void(int)>>();
        std::weak_ptr<std::function<void(int)>> weak = poll;
        *poll = [entries, done, weak, choose](int remaining) {
            if (*done)
                return;
            auto* m = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (m == nullptr) {
                if (remaining > 0)
                    QTimer::singleShot(10, qApp, [weak, remaining] {
                        if (auto p = weak.lock())
                            (*p)(remaining - 10);
                    });
                return;
            }
            std::vector<MenuEntry> seen;
            QAction* chosen = nullptr;
            for (QAction* a : m->actions()) {
                if (!a->isVisible())
                    continue;
                seen.push_back({a->isSeparator() ? QStringLiteral("-") : a->text(), a->isEnabled()});
                if (!choose.isEmpty() && a->text() == choose)
                    chosen = a;
            }
            *entries = seen;
            if (chosen != nullptr) {
                m->setActiveAction(chosen);
                QTest::keyClick(m, Qt::Key_Return);
            } else {
                m->close();
            }
        };
        QTimer::singleShot(0, qApp, [weak] {
            if (auto p = weak.lock())
                (*p)(3000);
        });
        w->menu(pos);
        // Without a menu the call returned at once; stop looking for one.
        *done = true;
        poll.reset();
        return *entries;
    }
};

} // namespace zavri::test
