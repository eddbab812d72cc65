// The settings dialog driven through its controls against real settings files
// in a temporary directory.
#include "core/browser_hosts.h"
#include "core/settings.h"
#include "support/FileBytes.h"
#include "support/TempDir.h"
#include "ui/ModalHelper.h"
#include "ui/SettingsDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>

#include "ui/QtPrinters.h"

#include <gtest/gtest.h>


namespace zavri {
namespace {

using test::TempDir;

using test::read_bytes;
using test::write_bytes;

// QTest::keyClicks knows ASCII only; this types any text key by key.
void type_text(QWidget* widget, const QString& text)
{
    // The loop goes by UTF-16 unit, so each Cyrillic letter used below is one key event; a
    // character outside the basic plane would arrive as two halves.
    for (const QChar ch : text) {
        // The key code is left unknown because a line edit inserts the text carried by the event.
        // Click sends the press and the release, and the event goes straight to the given widget.
        QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(ch), Qt::NoModifier);
    }
}

// Toggles a check box the way a keyboard user does.
void toggle(QCheckBox* box)
{
    // The result depends on the state the box was in, because Space flips it: with the defaults,
    // start goes from off to on and notify from on to off. The box has to be enabled and its tab
    // page showing to take the focus.
    box->setFocus();
    QTest::keyClick(box, Qt::Key_Space);
}

// Presses a standard button of the dialog with the mouse. The box must contain that button, as
// button() gives null otherwise. Callers show the dialog first, and the slots have run by the time
// this returns, so result() and the file can be checked on the next line.
void click(QDialogButtonBox* box, QDialogButtonBox::StandardButton which)
{
    QTest::mouseClick(box->button(which), Qt::LeftButton);
}

// Returns the keys in the order the settings iterate over them, so a comparison with a list checks
// the order in the file as well as which keys are there.
std::vector<std::string> keys_of(const Settings& s)
{
    std::vector<std::string> keys;
    for (const auto& item : s.items()) {
        keys.push_back(item.key());
    }
    return keys;
}

// Googletest builds a new fixture object for each test, so a settings file written by one test is
// never seen by the next.
class SettingsDialogTest : public ::testing::Test {
protected:
    // Must stay declared before file, whose initializer uses it: members are initialized in
    // declaration order.
    TempDir home{"zavri-settings-ui"};
    // This only names the path. No file exists there until a test writes one or a dialog saves,
    // which is how the tests without a file get their starting point.
    std::filesystem::path file = home / "settings.json";
};

TEST_F(SettingsDialogTest, WithoutFileShowsDefaultsAndTheLayout)
{
    SettingsDialog dialog(nullptr, file);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("ZAVRI Settings"));
    EXPECT_EQ(dialog.size(), QSize(650, 520));

    // An assertion that ends the test, because the loop below asks for tabs 0 to 3 by index.
    ASSERT_EQ(dialog.tabs->count(), 4);
    const QStringList tabs = {"General", "Downloads", "Browser Integration", "Connections"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(dialog.tabs->tabText(i), tabs[i]);
    }
#ifdef _WIN32
    EXPECT_EQ(dialog.start->text(), QStringLiteral("Launch ZAVRI when Windows starts"));
#else
    EXPECT_EQ(dialog.start->text(), QStringLiteral("Start ZAVRI when I log in"));
#endif
    EXPECT_EQ(dialog.clip->text(), QStringLiteral("Monitor clipboard for downloadable URLs"));
    EXPECT_EQ(dialog.notify->text(), QStringLiteral("Show download notifications"));
    EXPECT_EQ(dialog.integration->text(), QStringLiteral("Enable advanced browser integration"));

    // Defaults.
    EXPECT_FALSE(dialog.start->isChecked());
    EXPECT_FALSE(dialog.clip->isChecked());
    EXPECT_TRUE(dialog.notify->isChecked());
    EXPECT_EQ(dialog.folder->text(), QString());
    EXPECT_EQ(dialog.threads->currentText(), QStringLiteral("Auto (recommended)"));
    // Auto is stored as the number 0, so the text shown and the value saved for it differ.
    EXPECT_EQ(dialog.threads->currentData().toInt(), 0);
    EXPECT_FALSE(dialog.integration->isChecked());
    EXPECT_EQ(dialog.maxhost->value(), 32);
    EXPECT_EQ(dialog.maxhost->minimum(), 1);
    EXPECT_EQ(dialog.maxhost->maximum(), 64);
    EXPECT_EQ(dialog.proxy->text(), QString());
    EXPECT_EQ(dialog.at_once->value(), 3);
    EXPECT_TRUE(dialog.keep_running->isChecked());
    EXPECT_TRUE(dialog.keep_running->isEnabled());
    EXPECT_EQ(dialog.at_once->minimum(), 1);
    EXPECT_EQ(dialog.at_once->maximum(), 32);
    EXPECT_EQ(dialog.retries->value(), 5);
    EXPECT_EQ(dialog.retry_delay->value(), 10);
    EXPECT_EQ(dialog.retry_delay->suffix(), QStringLiteral(" s"));
    // The limit is off by default yet still shows a figure: the switch and the number are separate
    // settings, and 1024 is what applies once the box is ticked.
    EXPECT_FALSE(dialog.limit_on->isChecked());
    EXPECT_EQ(dialog.limit_on->text(), QStringLiteral("Limit all downloads together to"));
    EXPECT_EQ(dialog.limit->value(), 1024);
    EXPECT_EQ(dialog.limit->suffix(), QStringLiteral(" KB/s"));

    // Combo entries and their data.
    const QStringList texts = {"Auto (recommended)", "1", "2", "4", "8", "12", "16", "24", "32", "48", "64"};
    // Runs parallel to the texts above and must keep the same length, since the loop indexes both
    // with the same i. For example, entry 5 is "8" and must carry the number 8.
    const QList<int> counts = {0, 1, 2, 4, 8, 12, 16, 24, 32, 48, 64};
    ASSERT_EQ(dialog.threads->count(), texts.size());
    for (int i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(dialog.threads->itemText(i), texts[i]);
        EXPECT_EQ(dialog.threads->itemData(i).toInt(), counts[i]);
    }
    EXPECT_TRUE(dialog.threads->toolTip().isEmpty());
    EXPECT_TRUE(dialog.threads->styleSheet().isEmpty());

    // One line for each browser whose host manifest ZAVRI writes, Chromium
    // among them; no browser it writes none for.
    ASSERT_EQ(dialog.browsers.size(), 5);
    EXPECT_TRUE(dialog.browsers[0]->text().startsWith(QStringLiteral("Chromium: ")));
    // isHidden() asks whether the label itself was hidden. isVisible() would be false here in any
    // case, because this dialog is never shown.
    EXPECT_TRUE(dialog.listen_state->isHidden());

    // The form labels of the Downloads and Connections tabs.
    auto label_for = [](QWidget* field) {
        // Finds the label through the layout of the field's parent, so it works for a field placed
        // directly in a form row. When there is no form or no label the result is an empty string,
        // and the comparison fails with a readable message instead of a null access.
        auto* form = qobject_cast<QFormLayout*>(field->parentWidget()->layout());
        auto* label = form ? qobject_cast<QLabel*>(form->labelForField(field)) : nullptr;
        return label ? label->text() : QString();
    };
    EXPECT_EQ(label_for(dialog.threads), QStringLiteral("Default threads:"));
    EXPECT_EQ(label_for(dialog.maxhost), QStringLiteral("Max connections per host:"));
    EXPECT_EQ(label_for(dialog.proxy), QStringLiteral("Proxy:"));
    EXPECT_EQ(label_for(dialog.at_once), QStringLiteral("Downloads at once:"));
    EXPECT_EQ(label_for(dialog.retries), QStringLiteral("Retries:"));
    EXPECT_EQ(label_for(dialog.retry_delay), QStringLiteral("Retry delay:"));

    EXPECT_FALSE(std::filesystem::exists(file)); // loading creates nothing
}

TEST_F(SettingsDialogTest, BrowserTabSaysForEachBrowserWhetherItsHostAndExtensionAreThereAndInstallsTheHost)
{
    // Collects the browser lines in display order, so one comparison covers their number, order
    // and wording.
    const auto lines = [](const SettingsDialog& d) {
        QStringList out;
        for (const QLabel* l : d.browsers)
            out << l->text();
        return out;
    };
    const QString unheard = QStringLiteral("extension not heard from since ZAVRI started");
    // The last argument is the directory in which the dialog looks for host manifests. It is the
    // same one passed to browser_host_targets() below, so the dialog and the test look at the same
    // files, and it starts out empty.
    SettingsDialog before(nullptr, file, nullptr, home.path());
    EXPECT_EQ(lines(before), (QStringList{
        "Chromium: host manifest not installed; " + unheard, "Google Chrome: host manifest not installed; " + unheard,
        "Microsoft Edge: host manifest not installed; " + unheard, "Brave: host manifest not installed; " + unheard,
        "Mozilla Firefox: host manifest not installed; " + unheard}));
    // The search goes through child widgets at any depth, so labels on all four tabs are covered,
    // not just the browser lines. The cast back is valid because findChildren returns nothing but
    // labels.
    for (QWidget* w : before.findChildren<QLabel*>())
        EXPECT_FALSE(static_cast<QLabel*>(w)->text().contains(QStringLiteral("future")));

    // The window tells why its socket is closed and which extensions reached it.
    before.set_browser_state(QStringLiteral("address in use"),
                             {{QStringLiteral("firefox"), QDateTime(QDate(2026, 1, 2), QTime(10, 21, 5))}});
    // A non-empty reason brings out the label that was hidden at construction, and the reason is
    // quoted in brackets at the end of its text.
    EXPECT_FALSE(before.listen_state->isHidden());
    EXPECT_EQ(before.listen_state->text(),
              QStringLiteral("Browser hand-offs are off: the window's socket could not be opened (address in use)."));
    EXPECT_EQ(before.browsers[4]->text(), QStringLiteral("Mozilla Firefox: host manifest not installed; extension "
                                                         "connected (last heard from at 10:21:05)"));

    // Install writes every manifest for the host named.
    before.host_exe = ZAVRI_HOST_EXE;
    // click() runs the connected slots before it returns and needs no visible window, so the
    // outcome can be read right away.
    before.install_hosts->click();
    EXPECT_EQ(before.hosts->text(), QStringLiteral("The native host is installed for every browser listed."));
    // Looks at the manifests themselves, so the success message above is not the sole evidence.
    for (const auto& t : browser_host_targets(home.path()))
        EXPECT_TRUE(browser_host_installed(t)) << t.browser;
    // The lines of the open dialog are refreshed by the installation; no new dialog is needed to
    // see the change.
    EXPECT_TRUE(before.browsers[0]->text().startsWith(QStringLiteral("Chromium: host manifest installed; ")));

    // A manifest someone else wrote under our name does not count.
    write_bytes(browser_host_targets(home.path())[1].manifest, "{\"name\":\"other\"}");
    SettingsDialog after(nullptr, file, nullptr, home.path());
    EXPECT_EQ(after.browsers[1]->text(), "Google Chrome: host manifest not installed; " + unheard);
    EXPECT_EQ(after.browsers[2]->text(), "Microsoft Edge: host manifest installed; " + unheard);
}

TEST_F(SettingsDialogTest, OutOfRangeValuesShowNearestChoiceAndSaveWhatIsShown)
{
    write_bytes(file, R"({"default_threads": 3, "max_threads_per_host": 100, "proxy": "http://p:3128",
                         "downloads_at_once": 40,
                         "retries": 1000, "retry_delay": 0})");
    SettingsDialog dialog(nullptr, file);
    dialog.show();
    // The combo box does not round: 3 lies between the entries 2 and 4 but matches neither, so
    // Auto is chosen. The spin boxes clamp instead: 100 becomes 64, 40 becomes 32, 1000 becomes
    // 100 and a delay of 0 becomes 1.
    EXPECT_EQ(dialog.threads->currentText(), QStringLiteral("Auto (recommended)"));
    EXPECT_EQ(dialog.maxhost->value(), 64);
    EXPECT_EQ(dialog.at_once->value(), 32);
    EXPECT_EQ(dialog.retries->value(), 100);
    EXPECT_EQ(dialog.retry_delay->value(), 1);
    EXPECT_EQ(dialog.proxy->text(), QStringLiteral("http://p:3128"));

    // Nothing was edited, yet saving replaces the values in the file with those on screen, so the
    // 3 read for default_threads is stored as 0.
    click(dialog.buttons, QDialogButtonBox::Save);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const Settings saved = load_settings(file);
    EXPECT_EQ(saved["default_threads"], 0);
    EXPECT_EQ(saved["max_threads_per_host"], 64);
    EXPECT_EQ(saved["proxy"], "http://p:3128");
    EXPECT_EQ(saved["downloads_at_once"], 32);
    EXPECT_EQ(saved["retries"], 100);
    EXPECT_EQ(saved["retry_delay"], 1);
}

TEST_F(SettingsDialogTest, ValuesOfAnotherTypeShowTheSettingsDefaultAndSaveStoresIt)
{
    write_bytes(file, R"({"start_with_windows": "yes", "notifications": "yes", "download_folder": 5,
                         "default_threads": "8", "max_threads_per_host": "32", "proxy": ["x"],
                         "browser_integration": 1, "clipboard_monitor": null})");
    SettingsDialog dialog(nullptr, file);
    dialog.show();
    // No conversion is attempted: "yes" and 1 do not count as true, and the string "8" selects
    // Auto although 8 is an entry of the list.
    EXPECT_FALSE(dialog.start->isChecked());
    EXPECT_FALSE(dialog.clip->isChecked());
    EXPECT_TRUE(dialog.notify->isChecked());
    EXPECT_FALSE(dialog.integration->isChecked());
    EXPECT_EQ(dialog.folder->text(), QString());
    EXPECT_EQ(dialog.threads->currentData().toInt(), 0);
    // Here the string "32" and the default 32 look alike, so this line cannot tell a conversion
    // from a fallback; the thread count above can.
    EXPECT_EQ(dialog.maxhost->value(), 32);
    EXPECT_EQ(dialog.proxy->text(), QString());
    click(dialog.buttons, QDialogButtonBox::Save);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // Every key in the file had a value of the wrong type, so after Save the whole document equals
    // the defaults, including the keys the file did not mention.
    EXPECT_EQ(load_settings(file), DEFAULTS());

    // Numbers that are not whole or far out of range land on a bound or Auto.
    struct Case {
        // Raw text, written to the file unparsed, so that numbers such as 1e400, which no double
        // can hold, reach the loader as they stand.
        const char* json;
        int maxhost;
        int threads;
    };
    // The two fields treat numbers differently. The spin box takes 8.0 as 8 and clamps the rest:
    // 1e30 and 1e400 give 64, -1e400 gives 1. The combo box wants a whole number from its list, so
    // 8.0, -4 and 99999999999 all give Auto, while 48 is found. 18446744073709551615 is the
    // largest unsigned 64-bit value; forced into a signed type it would turn into -1 and clamp to
    // 1, so the expected 64 rules that out.
    for (const Case& c : {Case{R"({"max_threads_per_host": 0, "default_threads": -4})", 1, 0},
                          Case{R"({"max_threads_per_host": -7, "default_threads": 99999999999})", 1, 0},
                          Case{R"({"max_threads_per_host": 1e30, "default_threads": 8.0})", 64, 0},
                          Case{R"({"max_threads_per_host": 1e400, "default_threads": 1e400})", 64, 0},
                          Case{R"({"max_threads_per_host": -1e400, "default_threads": 100000000000000000000})", 1, 0},
                          Case{R"({"max_threads_per_host": 8.0, "default_threads": -0})", 8, 0},
                          Case{R"({"max_threads_per_host": 18446744073709551615, "default_threads": 48})", 64, 48}}) {
        SCOPED_TRACE(c.json);
        write_bytes(file, c.json);
        // The file is read during construction, so each case needs a dialog of its own, made after
        // the write.
        SettingsDialog again(nullptr, file);
        EXPECT_EQ(again.maxhost->value(), c.maxhost);
        EXPECT_EQ(again.threads->currentData().toInt(), c.threads);
    }
}

TEST_F(SettingsDialogTest, SaveWithoutChangesWritesEveryKeyAndKeepsUnknownOnes)
{
    write_bytes(file, R"({"zz_extra": {"a": [1, 2]}, "theme": "Light", "proxy": "p"})");
    SettingsDialog dialog(nullptr, file);
    dialog.show();
    click(dialog.buttons, QDialogButtonBox::Save);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);

    // Starts from the defaults, because keys missing from the file must be written too, then puts
    // in the three values the file did hold.
    Settings expected = DEFAULTS();
    expected["theme"] = "Light";
    expected["proxy"] = "p";
    expected["zz_extra"] = Settings::parse(R"({"a": [1, 2]})");
    // Compares bytes, so the layout of the text and the order of keys must match settings_text()
    // as well as the values.
    EXPECT_EQ(read_bytes(file), settings_text(expected));
    // zz_extra came first in the file and is expected last: known keys are written in their fixed
    // order and unknown ones follow.
    EXPECT_EQ(keys_of(load_settings(file)),
              (std::vector<std::string>{"start_with_windows", "clipboard_monitor", "browser_integration",
                                        "default_threads", "max_threads_per_host", "theme", "notifications",
                                        "download_folder", "proxy", "downloads_at_once", "retries", "retry_delay",
                                        "keep_downloading_when_closed", "speed_limit_enabled", "speed_limit", "zz_extra"}));

    // Without any file at all, Save writes the defaults, theme included.
    std::filesystem::remove(file);
    SettingsDialog fresh(nullptr, file);
    fresh.show();
    click(fresh.buttons, QDialogButtonBox::Save);
    EXPECT_EQ(read_bytes(file), settings_text(DEFAULTS()));
}

TEST_F(SettingsDialogTest, SaveStoresWhatTheUserEntered)
{
    SettingsDialog dialog(nullptr, file);
    dialog.show();
    toggle(dialog.start);
    toggle(dialog.notify);
    dialog.tabs->setCurrentIndex(1);
    // The spaces at both ends and the Cyrillic letters are deliberate: the path has to come back
    // exactly as typed. The letters are why type_text() is used here and not QTest::keyClicks().
    type_text(dialog.folder, QStringLiteral(" /data/Загрузки "));
    dialog.threads->setFocus();
    QTest::keyClick(dialog.threads, Qt::Key_End); // "64"
    QTest::keyClick(dialog.threads, Qt::Key_Up);  // "48"
    dialog.tabs->setCurrentIndex(2);
    toggle(dialog.integration);
    dialog.tabs->setCurrentIndex(3);
    // Selecting the content first makes the typed digit replace the 32 shown instead of being
    // added to it. The other number fields below are treated the same way.
    dialog.maxhost->selectAll();
    QTest::keyClicks(dialog.maxhost, QStringLiteral("7"));
    // The trailing space must neither make Save refuse the proxy nor be trimmed from the stored
    // text.
    QTest::keyClicks(dialog.proxy, QStringLiteral("socks5://h:1 "));
    dialog.retries->selectAll();
    QTest::keyClicks(dialog.retries, QStringLiteral("2"));
    dialog.retry_delay->selectAll();
    QTest::keyClicks(dialog.retry_delay, QStringLiteral("30"));
    toggle(dialog.limit_on);
    dialog.limit->selectAll();
    QTest::keyClicks(dialog.limit, QStringLiteral("300"));
    click(dialog.buttons, QDialogButtonBox::Save);
    // Ends the test if the dialog was not accepted, since the values read back below would then
    // say nothing about Save.
    ASSERT_EQ(dialog.result(), QDialog::Accepted);

    const Settings saved = load_settings(file);
    EXPECT_EQ(saved["start_with_windows"], true);
    // This box was not touched, so its default has to survive alongside the edited values.
    EXPECT_EQ(saved["clipboard_monitor"], false);
    EXPECT_EQ(saved["notifications"], false);
    EXPECT_EQ(saved["download_folder"], " /data/Загрузки "); // untrimmed
    EXPECT_EQ(saved["default_threads"], 48);
    EXPECT_EQ(saved["browser_integration"], true);
    EXPECT_EQ(saved["max_threads_per_host"], 7);
    EXPECT_EQ(saved["proxy"], "socks5://h:1 ");
    EXPECT_EQ(saved["theme"], "Dark");
    EXPECT_EQ(saved["retries"], 2);
    EXPECT_EQ(saved["retry_delay"], 30);
    EXPECT_EQ(saved["speed_limit_enabled"], true);
    EXPECT_EQ(saved["speed_limit"], 300);

    // A new dialog shows what was saved.
    SettingsDialog reopened(nullptr, file);
    EXPECT_TRUE(reopened.start->isChecked());
    EXPECT_FALSE(reopened.notify->isChecked());
    EXPECT_EQ(reopened.folder->text(), QStringLiteral(" /data/Загрузки "));
    EXPECT_EQ(reopened.threads->currentText(), QStringLiteral("48"));
    EXPECT_EQ(reopened.maxhost->value(), 7);
    EXPECT_EQ(reopened.retries->value(), 2);
    EXPECT_EQ(reopened.retry_delay->value(), 30);
    EXPECT_TRUE(reopened.limit_on->isChecked());
    EXPECT_EQ(reopened.limit->value(), 300);
}

TEST_F(SettingsDialogTest, BrowseFillsTheFolderAndCancelWritesNothing)
{
    // Lists two keys in compact form. Any save would add the remaining keys and so change the
    // bytes, which lets the last check detect a write on Cancel.
    const std::string original = R"({"download_folder": "/old", "theme": "Dark"})";
    write_bytes(file, original);
    const std::filesystem::path chosen = home / "chosen";
    std::filesystem::create_directories(chosen);

    SettingsDialog dialog(nullptr, file);
    dialog.show();
    dialog.tabs->setCurrentIndex(1);
    // Takes the first push button found on the Downloads page; the text check after it confirms
    // that it is the intended one.
    auto* browse = dialog.tabs->widget(1)->findChild<QPushButton*>();
    ASSERT_NE(browse, nullptr);
    EXPECT_EQ(browse->text(), QStringLiteral("Browse…"));

    QString caption;
    // Has to be set up before the click: the file dialog is modal and holds up the click until
    // something closes it.
    auto seen = test::on_next_modal<QFileDialog>([&](QFileDialog* fd) {
        caption = fd->windowTitle();
        fd->setDirectory(QString::fromStdString(chosen.string()));
        fd->selectFile(QString::fromStdString(chosen.string()));
        // accept() is a protected slot of QFileDialog, so it is called by name through the
        // meta-object. Queuing it lets this callback return before the dialog closes.
        QMetaObject::invokeMethod(fd, "accept", Qt::QueuedConnection);
    });
    QTest::mouseClick(browse, Qt::LeftButton);
    // If the callback never ran, the caption and the folder below would have nothing to show, so
    // the test stops here.
    ASSERT_TRUE(seen->seen);
    EXPECT_EQ(caption, QStringLiteral("Default Download Folder"));
    EXPECT_EQ(dialog.folder->text(), QString::fromStdString(chosen.string()));

    // A cancelled folder dialog leaves the field alone.
    auto cancelled = test::reject_next_dialog<QFileDialog>();
    QTest::mouseClick(browse, Qt::LeftButton);
    ASSERT_TRUE(cancelled->seen);
    EXPECT_EQ(dialog.folder->text(), QString::fromStdString(chosen.string()));

    // The folder field holds the chosen path by now, so this shows that Cancel drops a pending
    // change and leaves the file as it was.
    click(dialog.buttons, QDialogButtonBox::Cancel);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_EQ(read_bytes(file), original);
}

TEST_F(SettingsDialogTest, FailedWriteWarnsAndKeepsTheDialogOpenWithTheEntries)
{
    // The parent directory does not exist, which makes the write fail without relying on file
    // permissions.
    const std::filesystem::path unwritable = home / "missing-dir" / "settings.json";
    SettingsDialog dialog(nullptr, unwritable);
    dialog.show();
    dialog.tabs->setCurrentIndex(3);
    QTest::keyClicks(dialog.proxy, QStringLiteral("http://proxy:8080"));

    // The answer is arranged before Save is clicked, because the modal warning would otherwise
    // wait for a user.
    auto box = test::answer_next_box(QMessageBox::Ok);
    click(dialog.buttons, QDialogButtonBox::Save);
    ASSERT_TRUE(box->seen);
    EXPECT_EQ(box->icon, QMessageBox::Warning);
    EXPECT_TRUE(box->text.startsWith(QStringLiteral("The settings could not be saved."))) << box->text.toStdString();
#ifndef _WIN32
    // The reason given by the system is part of the message. Its wording is checked outside
    // Windows only, as the text differs there.
    EXPECT_TRUE(box->text.contains(QStringLiteral("No such file or directory"))) << box->text.toStdString();
#endif
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.proxy->text(), QStringLiteral("http://proxy:8080"));
    // The failed save must leave no file behind and must not create the missing directory either.
    EXPECT_FALSE(std::filesystem::exists(unwritable));

    // Once the folder exists the same dialog saves.
    std::filesystem::create_directories(unwritable.parent_path());
    // The proxy is not typed again: the value saved now is the one kept from the failed attempt.
    click(dialog.buttons, QDialogButtonBox::Save);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(load_settings(unwritable)["proxy"], "http://proxy:8080");
}

// A proxy text the engine would refuse is refused on Save by the same rule:
// nothing is written, the dialog stays open and says why beside the field.
TEST_F(SettingsDialogTest, UnusableProxyIsRefusedOnSaveWithTheReasonBesideIt)
{
    SettingsDialog dialog(nullptr, file);
    dialog.show();
    // Starts on another tab, so that the move to tab 3 checked below can only come from the
    // refused Save.
    dialog.tabs->setCurrentIndex(0);
    dialog.proxy->setText(QStringLiteral("htp:/127.0.0.1:3128 bad"));
    click(dialog.buttons, QDialogButtonBox::Save);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_FALSE(std::filesystem::exists(file));
    // isVisible() also requires the page around the label to be showing, so this holds only once
    // the dialog has switched to the Connections tab.
    EXPECT_TRUE(dialog.proxy_error->isVisible());
    // Leaves out the first letter so that both "Proxy" and "proxy" match.
    EXPECT_TRUE(dialog.proxy_error->text().contains(QStringLiteral("roxy"))) << dialog.proxy_error->text().toStdString();
    EXPECT_EQ(dialog.tabs->currentIndex(), 3) << "the field with the fault is shown";

    // Editing the text takes the reason away; a usable one saves.
    dialog.proxy->clear();
    QTest::keyClicks(dialog.proxy, QStringLiteral("127.0.0.1:3128"));
    // The message goes away through editing alone, before Save is pressed again.
    EXPECT_FALSE(dialog.proxy_error->isVisible());
    click(dialog.buttons, QDialogButtonBox::Save);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // An address without a scheme is accepted and stored as typed, with no scheme put in front.
    EXPECT_EQ(load_settings(file)["proxy"], "127.0.0.1:3128");
}

} // namespace
} // namespace zavri
