// Desktop notifications of the window on a private session bus of the test's
// own (dbus-daemon started here), answered by a small recording notification
// service on a connection of its own.
#include "support/Process.h"
#include "ui/DesktopNotifier.h"
#include "ui/ModalHelper.h"
#include "ui/WindowFixture.h"
#include "ui/format.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QStringList>
#include <QVariantMap>

namespace zavri::test {

// What a notification service was asked to show.
struct Shown {
    QString app;
    QString summary;
    QString body;
};

// Q_CLASSINFO fixes the interface name of the exported slots; without it QtDBus would derive one
// from the class name, and calls addressed to the standard interface would not match.
class RecordingNotifications : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")
public:
    // One entry per Notify call, in order of arrival. Calls are delivered through the Qt event
    // loop, so a test has to keep the loop running (qWaitFor, qWait) before it reads this.
    std::vector<Shown> shown;

public Q_SLOTS:
    // QtDBus picks the slot by its argument types, so the unnamed parameters have to stay although
    // they are ignored; dropping or retyping one would leave the standard call without a match.
    uint Notify(const QString& app_name, uint, const QString&, const QString& summary, const QString& body,
                const QStringList&, const QVariantMap&, int)
    {
        shown.push_back({app_name, summary, body});
        // The size is taken after the push, so the first notification gets id 1 and none gets 0,
        // which the protocol does not allow as an id.
        return static_cast<uint>(shown.size());
    }
    QStringList GetCapabilities() { return {QStringLiteral("body")}; }
};

namespace {

// A session bus for this process only; its address replaces the user's
// before anything in the process connects to a session bus.
class PrivateBus {
public:
    // Returns only once the daemon has printed its address, so whoever holds a constructed
    // PrivateBus can connect at once; a daemon that stays silent for 20 seconds ends in an
    // exception.
    PrivateBus()
    {
        const auto conf = dir / "bus.conf";
        // The stream is a temporary: it is flushed and closed at the end of this statement, so the
        // configuration is complete on disk before the daemon reads it.
        std::ofstream(conf) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir="
                            << dir.str()
                            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                               "<allow own=\"*\"/></policy></busconfig>\n";
        // --nofork keeps the daemon as the direct child that Process holds, and --print-address=1
        // sends the address to its standard output, where the wait below looks for it.
        daemon = std::make_unique<Process>("/usr/bin/dbus-daemon",
                                           std::vector<std::string>{"--config-file=" + conf.string(), "--nofork",
                                                                    "--print-address=1"});
        if (!daemon->wait_for_stdout("\n", std::chrono::seconds(20)))
            throw std::runtime_error("dbus-daemon did not start: " + daemon->err());
        address = daemon->out().substr(0, daemon->out().find('\n'));
    }

    // Declared before daemon so that it is destroyed after it: the directory holds the listening
    // socket and the configuration.
    TempDir dir{"zavri-bus"};
    std::unique_ptr<Process> daemon;
    std::string address;
};

// Set for the duration of the suite only; SetUp reads the address through it for every test.
PrivateBus* bus = nullptr;

class Notifications : public WindowTest {
protected:
    static void SetUpTestSuite()
    {
        bus = new PrivateBus();
        // Qt opens the shared session bus connection once and keeps it, so a later change of this
        // variable would not move it to the private bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray::fromStdString(bus->address));
    }
    static void TearDownTestSuite()
    {
        delete bus;
        bus = nullptr;
    }

    void SetUp() override
    {
        // A named connection is separate from the shared session bus, so notifications really
        // travel through the daemon even though sender and receiver live in one process.
        service_bus = QDBusConnection::connectToBus(QString::fromStdString(bus->address), QStringLiteral("service"));
        ASSERT_TRUE(service_bus.isConnected()) << service_bus.lastError().message().toStdString();
        // The object goes up before the name is claimed, so a caller that finds the name also
        // finds the object.
        ASSERT_TRUE(service_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                               QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service_bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
        // Runs last, so the service is reachable before the base fixture does its own setup.
        WindowTest::SetUp();
    }
    // Undoes SetUp in reverse. The connection name must be released, since connectToBus returns an
    // existing connection of the same name instead of opening a new one.
    void TearDown() override
    {
        WindowTest::TearDown();
        service_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
        service_bus.unregisterObject(QStringLiteral("/org/freedesktop/Notifications"));
        QDBusConnection::disconnectFromBus(QStringLiteral("service"));
    }

    void write_settings(const std::string& json) { write_file(paths.SETTINGS_PATH, json); }

    RecordingNotifications service;
    // QDBusConnection has no default constructor; this is a placeholder until SetUp assigns the
    // real connection.
    QDBusConnection service_bus{QString()};
};

} // namespace

TEST_F(Notifications, CompletionAndFailureEachShowOneWithTheirTexts)
{
    server.serve("/report.pdf", 3 << 20);
    const std::int64_t done = add_record(server.url("/report.pdf"), dest("report.pdf"), 1);
    w->c.start(done);
    ASSERT_TRUE(wait_status(done, "Completed"));
    // The stored status can change before the bus call has been delivered, so the notification
    // needs a wait of its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.shown.size() == 1; }, 10000));
    EXPECT_EQ(service.shown[0].app, QStringLiteral("ZAVRI"));
    EXPECT_EQ(service.shown[0].summary, QStringLiteral("Download complete"));
    EXPECT_EQ(service.shown[0].body, QStringLiteral("report.pdf — ") + fmt_size(3 << 20));

    // A name with markup characters reaches the service as text.
    Resource missing;
    missing.statuses = {{match::all(), 404}};
    server.set("/a&b.zip", missing);
    const std::int64_t failed = add_record(server.url("/a&b.zip"), dest("a&b.zip"), 1);
    w->c.start(failed);
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.shown.size() == 2; }, 15000));
    EXPECT_EQ(service.shown[1].summary, QStringLiteral("Download failed"));
    EXPECT_EQ(service.shown[1].body, QStringLiteral("a&amp;b.zip — HTTP error 404 (Not Found)"));
    // Gives a surplus notification time to arrive; checking the count at once could miss it.
    QTest::qWait(200);
    EXPECT_EQ(service.shown.size(), 2u);
}

// A failure that may pass is tried again quietly: one notification, after
// the last attempt, with the last reason.
TEST_F(Notifications, RetriedFailureShowsOneAfterTheLastAttempt)
{
    RetryPolicy quick;
    // Two retries after the first attempt make three requests in all, and the short delays keep
    // the test quick.
    quick.retries = 2;
    quick.first_delay = std::chrono::milliseconds(100);
    quick.max_delay = std::chrono::milliseconds(200);
    w->c.set_retry_policy(quick);
    Resource down;
    down.statuses = {{match::all(), 502}};
    server.set("/later.iso", down);
    const std::int64_t id = add_record(server.url("/later.iso"), dest("later.iso"), 1);
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Failed"));
    EXPECT_EQ(server.request_count("/later.iso"), 3); // the first attempt and two retries
    ASSERT_TRUE(QTest::qWaitFor([&] { return service.shown.size() == 1; }, 10000));
    EXPECT_EQ(service.shown[0].summary, QStringLiteral("Download failed"));
    EXPECT_EQ(service.shown[0].body, QStringLiteral("later.iso — HTTP error 502 (Bad Gateway)"));
    QTest::qWait(300);
    EXPECT_EQ(service.shown.size(), 1u);
}

TEST_F(Notifications, SwitchedOffShowsNone)
{
    write_settings(R"({"notifications": false})");
    // Writing the file alone does not reach the open window; this call makes it take up the
    // settings.
    w->apply_preferences();
    server.serve("/quiet.iso", 5000);
    const std::int64_t id = add_record(server.url("/quiet.iso"), dest("quiet.iso"), 1);
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Completed"));
    // An absence has no event to wait for, so the test allows a fixed time in which a notification
    // would have shown up.
    QTest::qWait(300);
    EXPECT_TRUE(service.shown.empty());
}

TEST_F(Notifications, WithoutServiceOrBusNothingFails)
{
    // Only the name goes away; the connection and its object stay, and TearDown may unregister the
    // name a second time, which merely returns false.
    service_bus.unregisterService(QStringLiteral("org.freedesktop.Notifications"));
    server.serve("/lonely.iso", 5000);
    const std::int64_t id = add_record(server.url("/lonely.iso"), dest("lonely.iso"), 1);
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_TRUE(wait_row_status(id, QStringLiteral("Completed")));

    // No socket exists at this path, so the notifier is given a connection that was never
    // established. The two calls below pass by returning without a crash or an exception.
    DesktopNotifier nowhere(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/bus"),
                                                          QStringLiteral("nowhere")),
                            nullptr);
    nowhere.completed(QStringLiteral("x.iso"), 1);
    nowhere.failed(QStringLiteral("x.iso"), QStringLiteral("why"));
    QTest::qWait(100);
    EXPECT_TRUE(service.shown.empty());
}

} // namespace zavri::test

#include "moc_WindowFixture.cpp"
#include "test_notifications.moc"
