// Which failures of a download are tried again and after how long, and the
// Retry-After grammar the servers' waits come in.
#include "core/RetryPolicy.h"
#include "core/network.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

using namespace zavri;
using namespace std::chrono_literals;

// Checks RetryPolicy and parse_retry_after on fixed tables, without network or waiting. may_pass
// decides from the error kind, the HTTP status and the presence of a Retry-After whether another
// try makes sense; delay_before adds the number of the retry and returns the wait, or nothing when
// there is to be no further try. parse_retry_after turns the header's text into the seconds that
// delay_before accepts, measured from a moment the caller passes in.
TEST(RetryPolicy, OnlyFailuresThatMayPassAreTriedAgain)
{
    // A 429 passes just when it comes with a Retry-After, and a 403 does not even then. Of the 5xx
    // statuses listed, 501 and 505 are final.
    const struct {
        ErrorKind kind;
        long status;
        bool retry_after;
        bool passes;
    } cases[] = {
        {ErrorKind::Network, 0, false, true},     {ErrorKind::HttpStatus, 408, false, true},
        {ErrorKind::HttpStatus, 429, true, true}, {ErrorKind::HttpStatus, 429, false, false},
        {ErrorKind::HttpStatus, 500, false, true}, {ErrorKind::HttpStatus, 502, false, true},
        {ErrorKind::HttpStatus, 503, false, true}, {ErrorKind::HttpStatus, 504, false, true},
        {ErrorKind::HttpStatus, 599, false, true}, {ErrorKind::HttpStatus, 501, false, false},
        {ErrorKind::HttpStatus, 505, false, false}, {ErrorKind::HttpStatus, 400, false, false},
        {ErrorKind::HttpStatus, 403, true, false}, {ErrorKind::HttpStatus, 404, false, false},
        {ErrorKind::HttpStatus, 410, false, false}, {ErrorKind::Protocol, 0, false, false},
        {ErrorKind::Disk, 0, false, false},       {ErrorKind::LocalFile, 0, false, false},
        {ErrorKind::Cancelled, 0, false, false},  {ErrorKind::Checksum, 0, false, false},
        {ErrorKind::Setting, 0, false, false},
    };
    const RetryPolicy policy;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.kind) << " " << c.status << (c.retry_after ? " Retry-After" : ""));
        EXPECT_EQ(RetryPolicy::may_pass(c.kind, c.status, c.retry_after), c.passes);
        const auto after = c.retry_after ? std::optional(1s) : std::nullopt;
        // For the first retry both functions must agree: a delay exists exactly when the failure
        // may pass.
        EXPECT_EQ(policy.delay_before(1, c.kind, c.status, after).has_value(), c.passes);
    }
}

TEST(RetryPolicy, DelaysDoubleUpToTheCapAndRetriesRunOut)
{
    const RetryPolicy policy; // 5 retries, 10 s doubling, at most 5 min
    const std::optional<RetryPolicy::Delay> none;
    // The index is the retry number, counted from 1, so 0 gives nothing. Retry n waits 10 s times
    // 2^(n-1): the fifth waits 160 s, and the sixth exceeds the 5 retries.
    const std::vector<std::optional<RetryPolicy::Delay>> expected = {none, 10s, 20s, 40s, 80s, 160s, none};
    for (int retry = 0; retry <= 6; ++retry)
        EXPECT_EQ(policy.delay_before(retry, ErrorKind::Network, 0, std::nullopt), expected[retry]) << retry;

    RetryPolicy many;
    many.retries = 40;
    // Doubling would give 320 s here, so the cap of 300 s applies. For retry 40 it must still
    // hold, where plain doubling would exceed a 32-bit number.
    EXPECT_EQ(many.delay_before(6, ErrorKind::Network, 0, std::nullopt), 300s);
    EXPECT_EQ(many.delay_before(40, ErrorKind::Network, 0, std::nullopt), 300s);

    RetryPolicy never;
    never.retries = 0;
    EXPECT_EQ(never.delay_before(1, ErrorKind::Network, 0, std::nullopt), none);
}

TEST(RetryPolicy, RetryAfterOf429And503IsHonouredUpToTheCap)
{
    const RetryPolicy policy;
    EXPECT_EQ(policy.delay_before(1, ErrorKind::HttpStatus, 503, 2s), RetryPolicy::Delay(2s));
    // A wait of 0 is a valid answer and not a missing one: the third retry comes at once instead
    // of after 40 s.
    EXPECT_EQ(policy.delay_before(3, ErrorKind::HttpStatus, 429, 0s), RetryPolicy::Delay(0s));
    EXPECT_EQ(policy.delay_before(1, ErrorKind::HttpStatus, 503, 3600s), RetryPolicy::Delay(300s));
    // Other statuses keep the usual delay whatever they say.
    EXPECT_EQ(policy.delay_before(1, ErrorKind::HttpStatus, 500, 2s), RetryPolicy::Delay(10s));
}

TEST(RetryAfter, SecondsOrAnHttpDateElseNothing)
{
    // Sun, 06 Nov 1994 08:49:37 GMT
    const auto now = std::chrono::sys_days{std::chrono::year{1994} / 11 / 6} + 8h + 49min + 7s;
    // now is 08:49:07, so the date at 08:49:37 is 30 s away. A past date gives 0 and a number too
    // large is cut to 2147483647, while text outside the grammar gives nothing.
    const struct {
        const char* text;
        std::optional<std::chrono::seconds> seconds;
    } cases[] = {
        {"120", 120s},
        {" 0 ", 0s},
        {"99999999999999999999999", std::chrono::seconds(2147483647)},
        {"Sun, 06 Nov 1994 08:49:37 GMT", 30s},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0s}, // already past
        {"Mon, 07 Nov 1994 08:49:07 GMT", 86400s},
        {"-5", std::nullopt},
        {"1.5", std::nullopt},
        {"", std::nullopt},
        {"soon", std::nullopt},
        {"Sun, 31 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_retry_after(c.text, now), c.seconds) << c.text;
}
