// Automatic retries in the window, with the real engine and the test server:
// a failure that may pass waits with its countdown in the row and tries
// again from the partial data; one that cannot fails at once; neither opens
// a box. Every command on a waiting download ends the wait.
#include "core/RetryPolicy.h"
#include "support/FileBytes.h"
#include "ui/ModalHelper.h"
#include "ui/WindowFixture.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <functional>

using namespace std::chrono_literals;

namespace zavri::test {
namespace {

class RetriesTest : public WindowTest {
protected:
    void SetUp() override
    {
        WindowTest::SetUp();
        use_delays(300ms, 600ms);
        // What the row showed whenever the status changed, as the user saw it.
        QObject::connect(&w->c.signals, &DownloadSignals::status, w.get(), [this](qint64 id, const QString&) {
            shown[id].push_back(row_status(id));
        });
    }

    void use_delays(std::chrono::milliseconds first, std::chrono::milliseconds max)
    {
        RetryPolicy policy;
        policy.retries = 5;
        policy.first_delay = first;
        policy.max_delay = max;
        w->c.set_retry_policy(policy);
    }

    // Any modal window that opens is recorded and closed.
    static std::shared_ptr<SeenModal> watch_boxes(int ms) { return on_next_modal<QWidget>([](QWidget* m) { m->close(); }, ms); }

    std::vector<QString> retry_texts(std::int64_t id)
    {
        std::vector<QString> out;
        for (const QString& t : shown[id])
            if (t.startsWith(QStringLiteral("Retrying in ")))
                out.push_back(t);
        return out;
    }

    std::map<std::int64_t, std::vector<QString>> shown;
};

// The "Error:" field of the download's Properties dialog.
QString properties_error(MainWindow& window, std::int64_t id)
{
    QString error = QStringLiteral("<no dialog>");
    auto seen = on_next_modal<QDialog>([&](QDialog* d) {
        auto* form = d->findChild<QFormLayout*>();
        for (int i = 0; form != nullptr && i < form->rowCount(); ++i) {
            auto* label = qobject_cast<QLabel*>(form->itemAt(i, QFormLayout::LabelRole)->widget());
            auto* field = qobject_cast<QLineEdit*>(form->itemAt(i, QFormLayout::FieldRole)->widget());
            if (label != nullptr && field != nullptr && label->text() == QStringLiteral("Error:"))
                error = field->text();
        }
        d->reject();
    });
    window.properties(id);
    return error;
}

TEST_F(RetriesTest, FailuresThatMayPassAreTriedAgainUntilTheDownloadCompletes)
{
    constexpr std::int64_t SIZE = 300000;
    const struct {
        const char* name;
        std::function<void(Resource&)> fault;
        const char* reason; // how the countdown texts end
        std::vector<QString> counts;
    } cases[] = {
        {"503 twice", [](Resource& r) { r.statuses = {{match::first(2), 503}}; }, "HTTP error 503 (Service Unavailable)",
         {"(1 of 5)", "(2 of 5)"}},
        {"500 then 408",
         [](Resource& r) { r.statuses = {{match::nth(0), 500}, {match::nth(1), 408}}; },
         "HTTP error 408 (Request Timeout)",
         {"(1 of 5)", "(2 of 5)"}},
        // Each attempt gets further before the connection drops: each is the
        // first retry of a new series, and each resumes where the last ended.
        {"connection dropped twice mid-body",
         [](Resource& r) {
             r.close_after = 100000;
             r.close_when = match::first_of(2, match::not_probe());
         },
         nullptr,
         {"(1 of 5)", "(1 of 5)"}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string name = std::string("flaky-") + std::to_string(&k - cases) + ".bin";
        Resource r;
        r.size = SIZE;
        r.seed = 7;
        k.fault(r);
        server.set("/" + name, r);
        const std::int64_t id = add_record(server.url("/" + name), dest(name), 1);
        auto box = watch_boxes(15000);
        w->c.start(id);
        ASSERT_TRUE(wait_status(id, "Completed"));
        EXPECT_TRUE(wait_row_status(id, QStringLiteral("Completed")));
        EXPECT_EQ(read_bytes(dest(name)), TestServer::content(SIZE, 7));

        const std::vector<QString> texts = retry_texts(id);
        ASSERT_EQ(texts.size(), k.counts.size()) << (texts.empty() ? std::string() : texts[0].toStdString());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_TRUE(texts[i].startsWith(QStringLiteral("Retrying in 1 s ") + k.counts[i] + QStringLiteral(" \u2014 ")))
                << texts[i].toStdString();
        }
        if (k.reason != nullptr) {
            EXPECT_TRUE(texts.back().endsWith(QString::fromLatin1(k.reason))) << texts.back().toStdString();
        } else {
            // A retry is a resume: the later requests ask for the bytes after those on disk.
            std::vector<std::string> ranges;
            for (const auto& q : server.requests("/" + name))
                if (!q.is_probe())
                    ranges.push_back(q.header("Range"));
            ASSERT_EQ(ranges.size(), 3u);
            EXPECT_EQ(ranges[0], "");
            EXPECT_NE(ranges[1], "");
            EXPECT_NE(ranges[1], "bytes=0-");
            EXPECT_NE(ranges[2], ranges[1]);
        }
        EXPECT_FALSE(w->c.retry_waiting(id));
        QTest::qWait(100);
        EXPECT_FALSE(box->seen) << box->title.toStdString();
    }
}

TEST_F(RetriesTest, AFailureThatCannotPassFailsAtOnceWithItsReasonShown)
{
    for (const auto& [path, status, reason] : std::vector<std::tuple<std::string, int, QString>>{
             {"/missing.bin", 404, QStringLiteral("HTTP error 404 (Not Found)")},
             // 429 without a word on when to come back is no passing state.
             {"/busy.bin", 429, QStringLiteral("HTTP error 429 (Too Many Requests)")}}) {
        SCOPED_TRACE(path);
        Resource r;
        r.size = 1000;
        r.statuses = {{match::all(), status}};
        server.set(path, r);
        const std::int64_t id = add_record(server.url(path), dest(path.substr(1)), 1);
        auto box = watch_boxes(3000);
        w->c.start(id);
        ASSERT_TRUE(wait_status(id, "Failed"));
        EXPECT_TRUE(wait_row_status(id, QStringLiteral("Failed")));
        EXPECT_EQ(status_tip(id), reason);
        EXPECT_TRUE(retry_texts(id).empty());
        EXPECT_EQ(server.request_count(path), 1);
        EXPECT_EQ(properties_error(*w, id), reason);
        EXPECT_FALSE(box->seen) << box->title.toStdString();
    }
}

TEST_F(RetriesTest, TheLastFailedAttemptEndsFailedWithTheLastReason)
{
    RetryPolicy two = w->c.retry_policy();
    two.retries = 2;
    w->c.set_retry_policy(two);
    Resource r;
    r.size = 1000;
    r.statuses = {{match::all(), 502}};
    server.set("/down.bin", r);
    const std::int64_t id = add_record(server.url("/down.bin"), dest("down.bin"), 1);
    auto box = watch_boxes(8000);
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Failed"));
    EXPECT_EQ(server.request_count("/down.bin"), 3);
    const std::vector<QString> texts = retry_texts(id);
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts.back().contains(QStringLiteral("(2 of 2)"))) << texts.back().toStdString();
    EXPECT_TRUE(wait_row_status(id, QStringLiteral("Failed")));
    EXPECT_EQ(status_tip(id), QStringLiteral("HTTP error 502 (Bad Gateway)"));
    EXPECT_EQ(record(id)->error, "HTTP error 502 (Bad Gateway)");
    QTest::qWait(300);
    EXPECT_FALSE(box->seen);
}

// A server that says when to come back is believed, over the usual delay.
TEST_F(RetriesTest, RetryAfterOfTheServerSetsTheWait)
{
    use_delays(60s, 300s);
    Resource r;
    r.size = 5000;
    r.statuses = {{match::first(1), 503, {{"Retry-After", "1"}}}};
    server.set("/later.bin", r);
    const std::int64_t id = add_record(server.url("/later.bin"), dest("later.bin"), 1);
    w->c.start(id);
    ASSERT_TRUE(wait_status(id, "Completed", 20000));
    const std::vector<QString> texts = retry_texts(id);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], QStringLiteral("Retrying in 1 s (1 of 5) \u2014 HTTP error 503 (Service Unavailable)"));
}

// The countdown goes down by the second while the download waits.
TEST_F(RetriesTest, TheCountdownTicksWhileWaiting)
{
    use_delays(3s, 3s);
    Resource r;
    r.size = 1000;
    r.statuses = {{match::all(), 503}};
    server.set("/wait.bin", r);
    const std::int64_t id = add_record(server.url("/wait.bin"), dest("wait.bin"), 1);
    w->c.start(id);
    const QString two = QStringLiteral("Retrying in 2 s (1 of 5) \u2014 HTTP error 503 (Service Unavailable)");
    ASSERT_TRUE(wait_row_status(id, two, 10000)) << row_status(id).toStdString();
    const std::vector<QString> texts = retry_texts(id);
    EXPECT_EQ(texts.front(), QStringLiteral("Retrying in 3 s (1 of 5) \u2014 HTTP error 503 (Service Unavailable)"));
    EXPECT_EQ(stored_status(id), "Downloading"); // still meant to run
    EXPECT_EQ(w->row_text(id, MainWindow::COL_SPEED), QStringLiteral("\u2014"));
    w->c.pause(id);
}

// Pause, stop, resume or closing the window while the download waits: the
// waiting retry never fires; resume starts the next attempt at once.
TEST_F(RetriesTest, ACommandDuringTheWaitEndsIt)
{
    use_delays(60s, 60s);
    const struct {
        const char* name;
        std::function<void(std::int64_t)> command;
        const char* stored;
        bool asks_again;
    } cases[] = {
        {"toolbar Pause", [&](std::int64_t id) { select(id); toolbar_button("Pause")->click(); }, "Paused", false},
        {"Stop", [&](std::int64_t id) { w->c.stop(id); }, "Stopped", false},
        {"toolbar Resume", [&](std::int64_t id) { select(id); toolbar_button("Resume")->click(); }, "Downloading",
         true},
        {"closing the window", [&](std::int64_t) { w->close(); }, "Paused", false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string path = std::string("/held-") + std::to_string(&k - cases) + ".bin";
        Resource r;
        r.size = 1000;
        r.statuses = {{match::all(), 503}};
        server.set(path, r);
        const std::int64_t id = add_record(server.url(path), dest(path.substr(1)), 1);
        w->c.start(id);
        const auto waiting_shown = [&] {
            return w->c.retry_waiting(id) && row_status(id).startsWith(QStringLiteral("Retrying in 60 s (1 of 5)"));
        };
        ASSERT_TRUE(QTest::qWaitFor(waiting_shown, 10000)) << row_status(id).toStdString();
        ASSERT_EQ(server.request_count(path), 1);

        k.command(id);
        EXPECT_FALSE(w->c.retry_waiting(id));
        if (k.asks_again) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return server.request_count(path) == 2; }, 5000));
            // A command begins a new series: its failure is the first retry again.
            EXPECT_TRUE(QTest::qWaitFor(waiting_shown, 10000)) << row_status(id).toStdString();
            w->c.pause(id);
        } else {
            EXPECT_EQ(stored_status(id), k.stored);
            if (w->isVisible()) {
                EXPECT_EQ(row_status(id), QString::fromLatin1(k.stored));
            }
            QTest::qWait(1200);
            EXPECT_EQ(server.request_count(path), 1);
            EXPECT_EQ(stored_status(id), k.stored);
        }
    }
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
