// The preferences at work in the window, set through the settings file or the
// settings dialog: the Add dialog's folder and connection count, the proxy
// (a real tinyproxy), the per-host cap, the clipboard monitor and the log-in
// entry, whose Exec line starts the built zavri.
#include "core/Autostart.h"
#include "support/FileBytes.h"
#include "support/LocalProxy.h"
#include "ui/AddDownloadDialog.h"
#include "ui/ModalHelper.h"
#include "ui/SettingsDialog.h"
#include "ui/WindowFixture.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QElapsedTimer>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>

namespace zavri::test {

namespace {

// What an Add dialog showed when it opened.
struct AddShown {
    bool seen = false;
    QString url;
    QString path;
    int threads = -1;
    QString detect;
};

// Records the next Add dialog as it opens (after its queued start-up work)
// and cancels it.
std::shared_ptr<AddShown> cancel_next_add_dialog(int timeout_ms = 5000)
{
    auto shown = std::make_shared<AddShown>();
    on_next_modal<AddDownloadDialog>(
        [shown](AddDownloadDialog* d) {
            shown->seen = true;
            shown->url = d->url->text();
            shown->path = d->path->text();
            shown->threads = d->threads->currentData().toInt();
            shown->detect = d->detect->text();
            d->reject();
        },
        timeout_ms);
    return shown;
}

class WindowPreferences : public WindowTest {
protected:
    void SetUp() override
    {
        // The log-in entry goes below the temporary HOME.
        qunsetenv("XDG_CONFIG_HOME");
        WindowTest::SetUp();
    }

    void write_settings(const std::string& json)
    {
        write_file(paths.SETTINGS_PATH, json);
        w->apply_preferences();
    }
    QString native(const std::filesystem::path& p) const
    {
        return QDir::toNativeSeparators(QString::fromStdString(p.string()));
    }
    std::filesystem::path entry() const { return home.path() / ".config" / "autostart" / "zavri.desktop"; }
};

} // namespace

TEST_F(WindowPreferences, AddDialogProposesTheDefaultFolderAndThreadsSavedInSettings)
{
    const auto folder = home.path() / "Incoming";
    std::filesystem::create_directories(folder);
    // Through the dialog as a user saves them.
    on_next_modal<SettingsDialog>([&](SettingsDialog* d) {
        d->folder->setText(native(folder));
        d->threads->setCurrentIndex(d->threads->findData(8));
        d->buttons->button(QDialogButtonBox::Save)->click();
    });
    w->settings();

    auto shown = cancel_next_add_dialog();
    w->add();
    ASSERT_TRUE(shown->seen);
    EXPECT_EQ(shown->path, native(folder));
    EXPECT_EQ(shown->threads, 8);
    EXPECT_EQ(shown->detect, QString());

    // The folder proposed for a URL's file name is that folder too.
    auto named = std::make_shared<QString>();
    on_next_modal<AddDownloadDialog>([named](AddDownloadDialog* d) {
        d->url->setText(QStringLiteral("http://127.0.0.1:9/disk.iso"));
        *named = d->path->text();
        d->reject();
    });
    w->add();
    EXPECT_EQ(*named, native(folder / "disk.iso"));
}

TEST_F(WindowPreferences, AMissingDefaultFolderFallsBackToDownloadsAndSaysSo)
{
    const auto gone = home.path() / "no-such-folder";
    write_settings(R"({"download_folder": ")" + gone.string() + R"(", "default_threads": 3})");
    auto shown = cancel_next_add_dialog();
    w->add();
    ASSERT_TRUE(shown->seen);
    EXPECT_EQ(shown->path, native(home.path() / "Downloads"));
    EXPECT_EQ(shown->threads, 0); // 3 is no offered count
    const QString note = QStringLiteral("Default folder not found: %1. Saving to %2.")
                             .arg(native(gone), native(home.path() / "Downloads"));
    EXPECT_EQ(shown->detect, note);

    // The note stays below what is detected for a URL (a copied link, say).
    auto detected = std::make_shared<QString>();
    on_next_modal<AddDownloadDialog>([detected](AddDownloadDialog* d) {
        *detected = d->detect->text();
        d->reject();
    });
    w->add_url(QStringLiteral("http://127.0.0.1:9/disk.iso"));
    EXPECT_EQ(*detected, QStringLiteral("Detected: disk.iso\n") + note);
}

TEST_F(WindowPreferences, ProxyCarriesTheWindowsDownloadsAndTheAddDialogsProbe)
{
    LocalProxy proxy(LocalProxy::Kind::Http);
    write_settings(R"({"proxy": ")" + proxy.address() + R"("})");
    server.serve("/via.bin", 2 << 20, 4);

    const std::int64_t id = add_record(server.url("/via.bin"), dest("via.bin"), 4);
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(read_bytes(dest("via.bin")), TestServer::content(2 << 20, 4));

    // The Add dialog's probe: the server's name arrives through the proxy.
    auto detected = std::make_shared<QString>();
    on_next_modal<AddDownloadDialog>(
        [detected, url = QString::fromStdString(server.url("/via.bin"))](AddDownloadDialog* d) {
            d->url->setText(url);
            (void)QTest::qWaitFor([d] { return d->detect->text().startsWith(QStringLiteral("Detected from server")); },
                            10000);
            *detected = d->detect->text();
            d->reject();
        },
        10000);
    w->add();
    EXPECT_EQ(*detected, QStringLiteral("Detected from server: via.bin"));

    const auto requests = server.requests("/via.bin");
    ASSERT_GE(requests.size(), 3u);
    for (const auto& r : requests)
        EXPECT_EQ(r.remote_addr, LocalProxy::OUTGOING_ADDR) << r.header("Range");
}

TEST_F(WindowPreferences, AnUnusableProxyFailsTheDownloadNamingTheSettingAndNeverGoesDirect)
{
    write_settings(R"({"proxy": "ftp://me:Secr3t@127.0.0.1:21"})");
    server.serve("/direct.bin", 1000);
    const std::int64_t id = add_record(server.url("/direct.bin"), dest("direct.bin"), 1);
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Failed"));
    const std::string error = record(id)->error;
    EXPECT_EQ(error.rfind("The proxy setting cannot be used: the scheme \"ftp://\" is not supported", 0), 0u)
        << error;
    EXPECT_EQ(error.find("Secr3t"), std::string::npos);
    // The row tells the engine's message.
    EXPECT_TRUE(QTest::qWaitFor([&] { return status_tip(id).toStdString() == error; }, 10000));
    EXPECT_TRUE(server.requests().empty());

    // An empty proxy goes direct again.
    write_settings(R"({"proxy": ""})");
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(server.requests().front().remote_addr, "127.0.0.1");
}

TEST_F(WindowPreferences, TwoDownloadsFromOneHostStayUnderTheCap)
{
    write_settings(R"({"max_threads_per_host": 3})");
    EXPECT_EQ(w->c.host_limiter().max_per_origin(), 3);
    Resource r;
    r.size = 40 << 20;
    r.rate = 8 << 20;
    server.set("/one.bin", r);
    server.set("/two.bin", r);
    const std::int64_t a = add_record(server.url("/one.bin"), dest("one.bin"), 8);
    const std::int64_t b = add_record(server.url("/two.bin"), dest("two.bin"), 8);
    w->c.start(a);
    w->c.start(b);
    ASSERT_TRUE(wait_status(a, "Completed", 120000));
    ASSERT_TRUE(wait_status(b, "Completed", 120000));
    EXPECT_LE(server.max_overlapping_requests(), 3);
    EXPECT_LE(server.max_open_connections(), 3); // kept-alive idle ones included
    EXPECT_GE(server.max_overlapping_requests(), 2); // the two did run side by side
    EXPECT_EQ(read_bytes(dest("one.bin")), TestServer::content(40 << 20));
    EXPECT_EQ(read_bytes(dest("two.bin")), TestServer::content(40 << 20));
}

TEST_F(WindowPreferences, ACopiedDownloadLinkOpensTheAddDialogOnce)
{
    QClipboard* board = QGuiApplication::clipboard();
    // Every Add dialog that opens is recorded and closed, after hold_ms; while
    // one is held, on_held runs once. A closed dialog is freed.
    std::vector<AddShown> opened;
    int hold_ms = 0;
    std::function<void()> on_held;
    QPointer<AddDownloadDialog> current;
    QElapsedTimer since;
    QTimer closer;
    closer.setInterval(10);
    QObject::connect(&closer, &QTimer::timeout, [&] {
        auto* d = qobject_cast<AddDownloadDialog*>(QApplication::activeModalWidget());
        if (d == nullptr || !d->isVisible())
            return;
        if (d != current) {
            current = d;
            since.start();
            opened.push_back({true, d->url->text(), d->path->text(), d->threads->currentData().toInt(), {}});
            if (on_held)
                std::exchange(on_held, nullptr)();
        }
        if (since.elapsed() >= hold_ms)
            d->reject();
    });
    closer.start();
    const auto urls = [&] {
        QStringList out;
        for (const auto& o : opened)
            out << o.url;
        return out;
    };

    // Off by default: nothing opens.
    board->setText(QStringLiteral("https://downloads.example/tools/setup.exe?v=2"));
    QTest::qWait(500);
    EXPECT_TRUE(opened.empty());

    write_settings(R"({"clipboard_monitor": true})");
    board->setText(QStringLiteral("  https://downloads.example/film.mkv\n"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 1; }, 5000));
    EXPECT_EQ(opened[0].url, QStringLiteral("https://downloads.example/film.mkv"));
    EXPECT_EQ(opened[0].path, native(home.path() / "Downloads" / "film.mkv"));

    // The same link again, and texts that are no download link: nothing.
    board->setText(QStringLiteral("https://downloads.example/film.mkv"));
    for (const char* text : {"https://downloads.example/page.html5", "see https://downloads.example/a.zip",
                             "ftp://downloads.example/a.zip", "https://downloads.example/", "plain words"}) {
        QTest::qWait(50);
        board->setText(QString::fromLatin1(text));
    }
    QTest::qWait(500);
    EXPECT_EQ(urls(), QStringList{QStringLiteral("https://downloads.example/film.mkv")});

    // While an Add dialog is open, a link copied opens no second one.
    hold_ms = 600;
    on_held = [&] { board->setText(QStringLiteral("https://downloads.example/second.zip")); };
    board->setText(QStringLiteral("https://downloads.example/first.zip"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 2 && (current.isNull() || !current->isVisible()); }, 5000));
    QTest::qWait(500);
    EXPECT_EQ(urls(), (QStringList{QStringLiteral("https://downloads.example/film.mkv"),
                                   QStringLiteral("https://downloads.example/first.zip")}));

    // The link copied while the other dialog was open opens once copied again;
    // the one its dialog was open for does not.
    hold_ms = 0;
    board->setText(QStringLiteral("https://downloads.example/second.zip"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 3; }, 5000));
    EXPECT_EQ(opened[2].url, QStringLiteral("https://downloads.example/second.zip"));
    on_held = [&] { board->setText(QStringLiteral("https://downloads.example/third.zip")); };
    hold_ms = 600;
    board->setText(QStringLiteral("https://downloads.example/third.zip"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return opened.size() == 4 && (current.isNull() || !current->isVisible()); }, 5000));
    board->setText(QStringLiteral("https://downloads.example/third.zip"));
    QTest::qWait(500);
    EXPECT_EQ(opened.size(), 4u);
    closer.stop();
}

TEST_F(WindowPreferences, TheLogInEntryFollowsTheCheckBoxAndShowsItsRealState)
{
    const Autostart& autostart = w->autostart;
    ASSERT_EQ(autostart.entry(), entry());
    EXPECT_EQ(autostart.executable(), std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()));

    const auto save_with = [&](bool ticked) {
        SettingsDialog dialog(w.get(), paths.SETTINGS_PATH, &autostart);
        dialog.start->setChecked(ticked);
        dialog.buttons->button(QDialogButtonBox::Save)->click();
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
    };
    save_with(true);
    ASSERT_TRUE(std::filesystem::is_regular_file(entry()));
    EXPECT_NE(read_bytes(entry()).find("\nExec=" + Autostart::exec_value(autostart.executable()) + "\n"),
              std::string::npos);
    EXPECT_TRUE(SettingsDialog(w.get(), paths.SETTINGS_PATH, &autostart).start->isChecked());

    // Removed behind the dialog's back: it opens unticked, though the file says true.
    std::filesystem::remove(entry());
    EXPECT_NE(read_bytes(paths.SETTINGS_PATH).find("\"start_with_windows\": true"), std::string::npos);
    EXPECT_FALSE(SettingsDialog(w.get(), paths.SETTINGS_PATH, &autostart).start->isChecked());

    save_with(true);
    EXPECT_TRUE(std::filesystem::exists(entry()));
    save_with(false);
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_NE(read_bytes(paths.SETTINGS_PATH).find("\"start_with_windows\": false"), std::string::npos);
}

TEST(LogInEntry, ItsExecLineStartsTheApp)
{
    // The built zavri, reached through a folder whose name needs quoting.
    const QString app = QCoreApplication::applicationDirPath() + QStringLiteral("/../zavri");
    if (!QFileInfo(app).isExecutable())
        GTEST_SKIP() << "zavri is not built next to the tests: " << app.toStdString();
    TempDir home{"zavri-login"};
    const auto odd = home.path() / "my $HOME's \"apps\"";
    std::filesystem::create_directories(odd);
    std::filesystem::create_symlink(std::filesystem::canonical(app.toStdString()), odd / "zavri");

    const Autostart autostart(odd / "zavri", Autostart::default_entry(home.path()));
    autostart.set_enabled(true);
    std::string exec;
    {
        std::ifstream in(autostart.entry());
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Exec=", 0) == 0)
                exec = line.substr(5);
    }
    ASSERT_FALSE(exec.empty());
    // The desktop's reading: the file's string escapes first, then the
    // command line's quoting, which is the shell's for one double-quoted word.
    std::string command;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        if (exec[i] == '\\' && i + 1 < exec.size() && exec[i + 1] == '\\')
            ++i;
        else if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%')
            ++i;
        command += exec[i];
    }
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QString::fromStdString(home.str()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec ") + QString::fromStdString(command)});
    ASSERT_TRUE(process.waitForStarted(10000));
    // Up: the history exists in that HOME and the process still runs.
    const auto db = AppPaths::for_home(home.path()).DB_PATH;
    EXPECT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(db); }, 20000))
        << process.readAllStandardError().toStdString();
    EXPECT_EQ(process.state(), QProcess::Running);
    process.kill();
    process.waitForFinished(5000);
}

} // namespace zavri::test

#include "moc_WindowFixture.cpp"
