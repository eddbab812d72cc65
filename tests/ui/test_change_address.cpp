// "Change address…" and the question an Add or a browser hand-off of the same
// file asks: real window, controller, engine and the local test server.
#include "WindowFixture.h"
#include "ModalHelper.h"

#include "core/BrowserHandoff.h"
#include "support/FileBytes.h"
#include "ui/AddDownloadDialog.h"
#include "ui/ChangeAddressDialog.h"

#include <QDialogButtonBox>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace zavri::test {
namespace {

constexpr std::int64_t SIZE = 4 * 1048576;
constexpr std::uint64_t SEED = 11;

class ChangeAddressTest : public WindowTest {
protected:
    void serve_version(const std::string& path, const std::string& etag, std::uint64_t seed, std::int64_t rate)
    {
        Resource r;
        r.size = SIZE;
        r.seed = seed;
        r.etag = etag;
        r.rate = rate;
        server.set(path, r);
    }

    // A single-connection download of /old.bin with some bytes on disk, its
    // engine still live and held at its gate.
    std::int64_t paused_with_partial_data()
    {
        serve_version("/old.bin", "\"v1\"", SEED, 256 * 1024);
        const std::int64_t id = add_record(server.url("/old.bin"), dest("old.bin"), 1);
        w->c.start(id);
        EXPECT_TRUE(QTest::qWaitFor([&] { return record(id)->downloaded > 100000; }, 15000));
        w->c.pause(id);
        EXPECT_TRUE(wait_row_status(id, "Paused"));
        return id;
    }

    // The same, stopped and then recorded "Failed" as a refused old link
    // leaves it (without a failure box to answer).
    std::int64_t failed_with_partial_data()
    {
        const std::int64_t id = paused_with_partial_data();
        w->c.stop(id);
        EXPECT_TRUE(wait_status(id, "Stopped"));
        EXPECT_TRUE(QTest::qWaitFor([&] { return w->c.engine(id) == nullptr; }, 15000));
        w->c.db.set_status(id, DownloadStatus::Failed, {{"error", std::string("HTTP Error 403: Forbidden")}});
        return id;
    }

    std::int64_t first_byte_asked(const std::string& path) const
    {
        for (const auto& r : server.requests(path)) {
            if (r.is_probe())
                continue;
            const std::string range = r.header("Range");
            return range.rfind("bytes=", 0) == 0 ? std::stoll(range.substr(6)) : 0;
        }
        return -1;
    }
};

TEST_F(ChangeAddressTest, SameFileAtTheNewAddressResumesFromThePartialData)
{
    const std::int64_t id = paused_with_partial_data();
    serve_version("/signed/old.bin", "\"v1\"", SEED, 0);
    const std::string new_url = server.url("/signed/old.bin?token=2");

    auto dialog = on_next_modal<ChangeAddressDialog>([&](ChangeAddressDialog* d) {
        QTest::keyClicks(d->url, QString::fromStdString(new_url));
        d->ok->click(); // probes, ends the paused engine, moves and resumes
    });
    const auto entries = run_menu(row_point(id), QStringLiteral("Change address\u2026"));
    ASSERT_TRUE(entries);
    ASSERT_TRUE(dialog->seen);
    EXPECT_EQ(dialog->title, QStringLiteral("Change Address — ZAVRI"));

    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(record(id)->url, new_url);
    EXPECT_GT(first_byte_asked("/signed/old.bin"), 0);
    EXPECT_EQ(read_bytes(dest("old.bin")), TestServer::content(SIZE, SEED));
    EXPECT_TRUE(wait_row_status(id, "Completed"));
}

TEST_F(ChangeAddressTest, AnotherFileIsToldAndStartsAgainFromZeroOnConfirmation)
{
    const std::int64_t id = paused_with_partial_data();
    serve_version("/other.bin", "\"v2\"", SEED + 1, 0);

    QString told, button;
    std::string url_while_asked;
    auto dialog = on_next_modal<ChangeAddressDialog>([&](ChangeAddressDialog* d) {
        QTest::keyClicks(d->url, QString::fromStdString(server.url("/other.bin")));
        d->ok->click();
        if (!QTest::qWaitFor([&] { return d->ok->text() == QStringLiteral("Start Again from Zero"); }, 15000)) {
            d->reject();
            return;
        }
        told = d->state->text();
        button = d->ok->text();
        url_while_asked = record(id)->url;
        d->ok->click();
    });
    w->change_address(id);
    ASSERT_TRUE(dialog->seen);
    EXPECT_EQ(told, QStringLiteral("The new address does not give the file the partial data came from:\n"
                                   "• ETag: \"v1\" recorded, \"v2\" at the new address\n"
                                   "Start again from zero? The partial data will be deleted."));
    EXPECT_EQ(url_while_asked, server.url("/old.bin")); // nothing changed before the answer

    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(record(id)->url, server.url("/other.bin"));
    EXPECT_EQ(first_byte_asked("/other.bin"), 0);
    EXPECT_EQ(read_bytes(dest("old.bin")), TestServer::content(SIZE, SEED + 1));
}

// Told that the new address gives another file, the user cancels: the
// download keeps its address, its status and every byte of its partial data.
TEST_F(ChangeAddressTest, CancellingAtAnotherFileKeepsThePartialData)
{
    const std::int64_t id = failed_with_partial_data();
    const std::string part = dest("old.bin") + ".zavri.part";
    const std::string before = read_bytes(part);
    ASSERT_FALSE(before.empty());
    serve_version("/other.bin", "\"v2\"", SEED + 1, 0);

    bool asked = false;
    auto dialog = on_next_modal<ChangeAddressDialog>([&](ChangeAddressDialog* d) {
        QTest::keyClicks(d->url, QString::fromStdString(server.url("/other.bin")));
        d->ok->click();
        asked = QTest::qWaitFor([&] { return d->ok->text() == QStringLiteral("Start Again from Zero"); }, 15000);
        d->reject();
    });
    w->change_address(id);
    ASSERT_TRUE(dialog->seen);
    ASSERT_TRUE(asked);
    EXPECT_EQ(record(id)->url, server.url("/old.bin"));
    EXPECT_EQ(record(id)->status, "Failed");
    EXPECT_EQ(read_bytes(part), before);
    for (const auto& r : server.requests("/other.bin"))
        EXPECT_TRUE(r.is_probe()) << r.header("Range"); // asked about, never fetched
}

TEST_F(ChangeAddressTest, AddOrHandOffOfTheSameFileAsksToUpdateTheAddress)
{
    const std::int64_t id = failed_with_partial_data();
    serve_version("/mirror/old.bin", "\"v1\"", SEED, 0);
    const std::string new_url = server.url("/mirror/old.bin");

    // An Add of that file: No adds a new download, as without the question.
    auto question = std::make_shared<SeenModal>();
    auto add = on_next_modal<AddDownloadDialog>([&](AddDownloadDialog* d) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return d->known().total_size == SIZE; }, 15000)); // the server's answer
        question = answer_next_box(QMessageBox::No);
        d->start_now->click();
    });
    w->add_url(QString::fromStdString(new_url));
    ASSERT_TRUE(add->seen);
    EXPECT_TRUE(question->seen);
    std::vector<DownloadRecord> all = w->c.db.list_all();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all.front().url, new_url);
    EXPECT_EQ(stored_status(id), "Failed");
    settle();
    w->remove_id(all.front().id, true);
    w->c.start_queue(); // settle() stopped it

    // A hand-off with the browser's name and size: Yes moves the failed
    // download there and resumes it.
    BrowserHandoff handoff;
    handoff.url = new_url;
    handoff.filename = "old.bin";
    handoff.size = SIZE;
    auto accept = on_next_modal<AddDownloadDialog>([&](AddDownloadDialog* d) {
        question = answer_next_box(QMessageBox::Yes);
        d->start_now->click();
    });
    w->add_from_browser(handoff);
    ASSERT_TRUE(accept->seen);
    ASSERT_TRUE(question->seen);
    EXPECT_EQ(question->title, QStringLiteral("Update Address"));
    EXPECT_EQ(question->text, QStringLiteral("Update the address of old.bin and resume?"));
    EXPECT_EQ(question->informative, QStringLiteral("No adds it as a new download."));

    ASSERT_TRUE(wait_status(id, "Completed"));
    EXPECT_EQ(w->c.db.list_all().size(), 1u);
    EXPECT_EQ(record(id)->url, new_url);
    EXPECT_GT(first_byte_asked("/mirror/old.bin"), 0);
    EXPECT_EQ(read_bytes(dest("old.bin")), TestServer::content(SIZE, SEED));
}

} // namespace
} // namespace zavri::test

#include "moc_WindowFixture.cpp"
