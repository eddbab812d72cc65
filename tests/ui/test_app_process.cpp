// The zavri executable as a process on a temporary HOME: an unopenable history,
// a second instance on the same data directory, and a lock left by a killed run.
#include "core/Database.h"
#include "core/config.h"
#include "support/TempDir.h"
#include "ui/InstanceGuard.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

using namespace zavri;

namespace {

// Built from the running test's own directory, not the working directory, so a QCoreApplication
// must exist before this is called.
QString app_binary()
{
    // The tests live one level below the executable in the build tree.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../zavri");
}

// A file that cannot be opened yields an empty string, so a caller comparing with known non-empty
// content still fails.
std::string read_all(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the real executable against a throwaway HOME. Tests and child processes communicate only
// through files under that HOME: a test writes a row, starts the program and watches the row's
// status change.
class AppProcess : public ::testing::Test {
protected:
    // Declared before paths, which is computed from it, and before running, so the process objects
    // are destroyed before the directory object.
    test::TempDir home{"zavri-app"};
    AppPaths paths = AppPaths::for_home(home.path());
    std::vector<std::unique_ptr<QProcess>> running;

    void SetUp() override
    {
        if (!QFileInfo(app_binary()).isExecutable())
            GTEST_SKIP() << "zavri is not built next to the tests: " << app_binary().toStdString();
    }

    void TearDown() override
    {
        for (auto& p : running) {
            // Children still alive here are killed and waited for, up to 5 seconds each, so that
            // they stop using the data directory before home is destroyed.
            p->kill();
            p->waitForFinished(5000);
        }
    }

    // The returned reference stays valid after later launches: the vector may move its unique_ptrs
    // when it grows, but the QProcess objects stay where they are.
    QProcess& launch()
    {
        auto p = std::make_unique<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home.str()));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        p->setProcessEnvironment(env);
        p->start(app_binary(), {});
        // An ASSERT macro cannot be used in a function that returns a value, so a failed start is
        // recorded and the test goes on.
        EXPECT_TRUE(p->waitForStarted(10000));
        running.push_back(std::move(p));
        return *running.back();
    }

    // The local Database goes out of scope on return, so this helper keeps no Database object of
    // its own while the program runs.
    std::int64_t add_running_record()
    {
        Database db(paths.DB_PATH);
        const std::int64_t id = db.add("http://127.0.0.1:9/f.bin", (home.path() / "f.bin").string(), 0);
        db.update(id, {{"status", std::string("Downloading")}});
        return id;
    }

    // Opens the history afresh on each call, so polling sees what another process wrote. The id
    // must exist, as the result of get is dereferenced directly.
    std::string status_of(std::int64_t id) const { return Database(paths.DB_PATH).get(id)->status; }

    // Up means the history was loaded: the interrupted record reads "Paused".
    bool wait_up(std::int64_t marker) const
    {
        return QTest::qWaitFor([&] { return status_of(marker) == "Paused"; }, 20000);
    }
};

} // namespace

TEST_F(AppProcess, UnopenableHistoryExitsNonZeroAndKeepsTheFile)
{
    prepare_app_paths(home.path());
    const std::string junk(5000, 'j');
    // The temporary stream closes at the end of this statement, so all 5000 bytes are written out
    // before the program starts.
    std::ofstream(paths.DB_PATH, std::ios::binary) << junk;
    QProcess& p = launch();
    ASSERT_TRUE(p.waitForFinished(20000));
    // Checked apart from the exit code, because a crash could also leave a non-zero code.
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(p.exitCode(), 0);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_TRUE(err.contains(QStringLiteral("not a database"))) << err.toStdString();
    EXPECT_EQ(read_all(paths.DB_PATH), junk);
}

TEST_F(AppProcess, SecondInstanceLeavesTheHistoryAlone)
{
    prepare_app_paths(home.path());
    const std::int64_t first_marker = add_running_record();
    QProcess& first = launch();
    ASSERT_TRUE(wait_up(first_marker));

    // Stands for a download the first instance is running.
    const std::int64_t live = add_running_record();
    QProcess& second = launch();
    // The second one either still shows its notice or has gone with an error.
    QTest::qWait(2500);
    if (second.state() == QProcess::NotRunning) {
        EXPECT_NE(second.exitCode(), 0);
    }
    // Loading the history turns "Downloading" into "Paused", as the first marker showed. An
    // unchanged status therefore means the second process did not do that to the live row.
    EXPECT_EQ(status_of(live), "Downloading");
    EXPECT_EQ(first.state(), QProcess::Running);
}

TEST_F(AppProcess, LockOfAKilledRunDoesNotBlockTheNextStart)
{
    prepare_app_paths(home.path());
    const std::int64_t marker = add_running_record();
    QProcess& first = launch();
    ASSERT_TRUE(wait_up(marker));
    // A kill gives the process no chance to clean up, unlike a normal close. The check on the lock
    // file below confirms that the leftover this test depends on is really there.
    first.kill();
    ASSERT_TRUE(first.waitForFinished(5000));
    ASSERT_TRUE(std::filesystem::exists(paths.LOCK_PATH));

    // A new row is needed: the first run already set marker to "Paused", so waiting on that one
    // would succeed at once and prove nothing about the second start.
    const std::int64_t again = add_running_record();
    QProcess& next = launch();
    EXPECT_TRUE(wait_up(again));
    EXPECT_EQ(next.state(), QProcess::Running);
}

// Without a display the window process says why and exits 1: never an abort
// (exit status "crashed") and so never a core dump.
TEST_F(AppProcess, NoDisplayExitsWithAdviceInsteadOfAborting)
{
    struct Case {
        const char* name;
        const char* platform; // QT_QPA_PLATFORM, or null for unset
        const char* reason;   // part of the text that names the cause
    };
    const Case cases[] = {
        {"no display variables", nullptr, "DISPLAY"},
        {"X11 platform chosen, no server", "xcb", "platform plugin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Not started through launch(), which forces the offscreen platform and would hide the
        // missing display.
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), QString::fromStdString(home.str()));
        for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(QString::fromLatin1(var));
        // With a null platform the variable stays removed, so the first case runs with none of the
        // three variables set.
        if (c.platform)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString::fromLatin1(c.platform));
        p.setProcessEnvironment(env);
        p.start(app_binary(), {});
        ASSERT_TRUE(p.waitForFinished(20000));
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(p.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_TRUE(err.contains(QStringLiteral("desktop session"))) << err.toStdString();
        EXPECT_TRUE(err.contains(QStringLiteral("zavri-get URL [DEST]"))) << err.toStdString();
        EXPECT_TRUE(err.contains(QString::fromLatin1(c.reason))) << err.toStdString();
    }
}

TEST(InstanceGuardTest, OneHolderPerLockFile)
{
    test::TempDir dir("zavri-guard");
    const auto lock = dir.path() / "zavri.lock";
    auto first = std::make_unique<InstanceGuard>(lock);
    ASSERT_TRUE(first->acquired());
    EXPECT_TRUE(first->error().isEmpty());
    {
        // The lock also excludes a second guard within the same process, and the refused guard's
        // destruction must leave the first one's lock usable.
        InstanceGuard second(lock);
        EXPECT_FALSE(second.acquired());
        EXPECT_TRUE(second.error().contains(QStringLiteral("already running"))) << second.error().toStdString();
    }
    // Another data directory is independent.
    InstanceGuard elsewhere(dir.path() / "other.lock");
    EXPECT_TRUE(elsewhere.acquired());

    // Releasing removes the lock file while the guard object lives on, and the path can then be
    // taken again by third.
    first->release();
    EXPECT_FALSE(std::filesystem::exists(lock));
    InstanceGuard third(lock);
    EXPECT_TRUE(third.acquired());
}

TEST(InstanceGuardTest, UnwritableDirectoryIsReported)
{
    test::TempDir dir("zavri-guard-missing");
    // None of the intermediate directories exist, so the lock file cannot be created. The guard
    // has to report this through error() instead of appearing acquired.
    InstanceGuard guard(dir.path() / "no" / "such" / "dir" / "zavri.lock");
    EXPECT_FALSE(guard.acquired());
    EXPECT_FALSE(guard.error().isEmpty());
}
