// zavri-get's parts as plain functions: the options parser as a table of
// argument lists, the input list, digests, cookie files, terminal escaping
// and the progress line. No process, no network.

#include "cli/checksum.h"
#include "cli/cookie_jar.h"
#include "cli/download_plan.h"
#include "cli/help_text.h"
#include "cli/input_list.h"
#include "cli/options.h"
#include "cli/progress_line.h"
#include "cli/terminal_text.h"
#include "cli/verbose_trace.h"

#include "support/FileBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <functional>

using namespace zavri;
using namespace zavri::cli;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// One row of the parser table. A row that should parse has its options handed to check. A row that
// should fail has its error searched for in the message, and its check is not called.
struct ArgsCase {
    // Ends up in the test's name, so it must be unique in the table and hold only letters, digits
    // and underscores, as googletest demands. Parse also compares it with "NoUrl".
    const char* name;
    // The arguments as typed after the program's name; the name itself is not among them.
    std::vector<std::string> args;
    // Empty: the list parses; else a part of the usage error.
    std::string error;
    // Does nothing by default, so a row may leave it out. Parse calls it without testing it first,
    // so it must not be set to an empty function.
    std::function<void(const CliOptions&)> check = [](const CliOptions&) {};
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgsCase. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const ArgsCase& c, std::ostream* os)
{
    *os << c.name;
}

// Lower case on purpose: the Checksum row passes 64 capital A's and expects this value, which
// shows that the parser lowers the hex digits.
const std::string SHA256_A(64, 'a');

// Adding a case means adding a row: name, arguments, part of the error, then the check. A row with
// an empty error is expected to parse, except the one named NoUrl.
std::vector<ArgsCase> args_cases()
{
    // The rows are aggregates, so the order of the fields in ArgsCase matters here, and a row that
    // stops after its error keeps the default check.
    return {
        {"UrlAlone", {"http://h/f"}, "", [](const CliOptions& o) {
             // Also pins the defaults: three jobs, and 0 connections, the value that the range
             // error calls Auto.
             EXPECT_EQ(o.urls, std::vector<std::string>{"http://h/f"});
             EXPECT_EQ(o.dest, "");
             EXPECT_EQ(o.jobs, 3);
             EXPECT_EQ(o.connections, 0);
         }},
        {"UrlAndDestKeepTheirOldMeaning", {"http://h/f", "out.bin"}, "", [](const CliOptions& o) {
             // A second argument without a URL scheme is the destination, not another download.
             EXPECT_EQ(o.urls, std::vector<std::string>{"http://h/f"});
             EXPECT_EQ(o.dest, "out.bin");
         }},
        {"TwoUrls", {"http://h/a", "https://h/b"}, "", [](const CliOptions& o) {
             EXPECT_EQ(o.urls.size(), 2u);
             EXPECT_EQ(o.dest, "");
         }},
        {"ManyUrlsJobsDir", {"-j", "5", "-d", "dl", "http://h/a", "http://h/b", "http://h/c"}, "",
         [](const CliOptions& o) {
             EXPECT_EQ(o.urls.size(), 3u);
             EXPECT_EQ(o.jobs, 5);
             EXPECT_EQ(o.directory, "dl");
         }},
        {"GluedAndEqualsValues", {"-j4", "--connections=8", "--dir=x", "http://h/a"}, "", [](const CliOptions& o) {
             // A value may be glued to a short option (-j4) or follow "=" on a long one
             // (--connections=8); both must give the same as a separate argument.
             EXPECT_EQ(o.jobs, 4);
             EXPECT_EQ(o.connections, 8);
             EXPECT_EQ(o.directory, "x");
         }},
        {"DoubleDashEndsOptions", {"-j", "2", "--", "http://h/-q", "--json"}, "", [](const CliOptions& o) {
             EXPECT_EQ(o.urls, std::vector<std::string>{"http://h/-q"});
             EXPECT_EQ(o.dest, "--json");
             EXPECT_EQ(o.jobs, 2);
             EXPECT_FALSE(o.quiet);
             EXPECT_FALSE(o.json);
         }},
        {"LoneDashIsAnArgument", {"-i", "-", "-j", "2"}, "", [](const CliOptions& o) {
             // A single "-" is a value, not an option without a letter. Here -i takes it, and the
             // -j behind it is still read. No URL is needed once an input list is named.
             EXPECT_EQ(o.input_file, "-");
             EXPECT_EQ(o.jobs, 2);
         }},
        {"InputFileAlone", {"-i", "list.txt"}, "", [](const CliOptions& o) { EXPECT_TRUE(o.urls.empty()); }},
        {"TimeoutsInMilliseconds", {"--read-timeout", "0.001", "--connect-timeout", "86400", "http://x"}, "",
         [](const CliOptions& o) {
             // Both ends of the range are allowed: 0.001 s is 1 ms and 86400 s is 86400000 ms. The
             // limit holds after rounding, so the row with 0.0004 s, which would become 0 ms, is
             // refused.
             EXPECT_EQ(o.network.read_timeout, 1ms);
             EXPECT_EQ(o.network.connect_timeout, 86400000ms);
         }},
        {"TimeoutRoundsToTheNearestMillisecond", {"--read-timeout=2.5006", "http://x"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.network.read_timeout, 2501ms); }},
        {"HeadersInOrder",
         {"-H", "X-A: 1", "--user-agent", "Bot/1", "-e", "http://ref/", "--header=X-B: 2", "http://x"}, "",
         [](const CliOptions& o) {
             // The user agent and the referrer become ordinary header lines in the same list as
             // -H, each at the place where it stood on the command line.
             EXPECT_EQ(o.network.extra_headers,
                       (std::vector<std::string>{"X-A: 1", "User-Agent: Bot/1", "Referer: http://ref/", "X-B: 2"}));
         }},
        {"CookiesAndJar", {"-b", "a=b; c=d", "--cookie", "e=f", "--cookie-jar", "j.txt", "http://x"}, "",
         [](const CliOptions& o) {
             // A value with several cookies stays one string here; nothing splits it at the
             // semicolon. Repeated options add to the list in order.
             EXPECT_EQ(o.cookies, (std::vector<std::string>{"a=b; c=d", "e=f"}));
             EXPECT_EQ(o.cookie_jar, "j.txt");
         }},
        {"UserWithPassword", {"-u", "ann:se:cret", "http://x"}, "", [](const CliOptions& o) {
             // The split is at the first colon, so a password may hold colons itself:
             // "ann:se:cret" gives "ann" and "se:cret".
             EXPECT_EQ(o.user_name, "ann");
             EXPECT_EQ(o.password, "se:cret");
         }},
        {"UserWithoutPassword", {"--user", "ann", "http://x"}, "", [](const CliOptions& o) {
             EXPECT_EQ(o.user_name, "ann");
             // No password differs from an empty one: "ann" leaves it unset, so that one can be
             // supplied later through PlanInputs, while "ann:" in the next row sets it to "".
             EXPECT_FALSE(o.password);
         }},
        {"UserWithEmptyPassword", {"--user", "ann:", "http://x"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.password, ""); }},
        {"RatesAndCaps", {"--limit-rate", "500K", "--max-per-host", "0", "-x", "h:3128", "http://x"}, "",
         [](const CliOptions& o) {
             // K counts 1024 bytes, so 500K is 512000 bytes per second. The 0 for --max-per-host
             // is a valid value meaning no cap, whereas a rate of 0 is refused further down.
             EXPECT_EQ(o.limit_rate, 500 * 1024);
             EXPECT_EQ(o.max_per_host, 0);
             EXPECT_EQ(o.network.proxy, "h:3128");
         }},
        {"Checksum", {"--checksum", "SHA256=" + std::string(64, 'A'), "http://x"}, "", [](const CliOptions& o) {
             // Has to stop here when there is no checksum, since the next lines dereference it.
             // The algorithm's name is accepted in capitals too.
             ASSERT_TRUE(o.checksum);
             EXPECT_EQ(o.checksum->algorithm, DigestAlgorithm::Sha256);
             EXPECT_EQ(o.checksum->hex, SHA256_A);
         }},
        {"JsonAndQuiet", {"--json", "-q", "http://x"}, "", [](const CliOptions& o) {
             EXPECT_TRUE(o.json);
             EXPECT_TRUE(o.quiet);
         }},

        {"NoUrl", {}, ""},
        {"UnknownOption", {"--frobnicate", "http://x"}, "unknown option --frobnicate"},
        {"UnknownLetterInAGroup", {"-qz", "http://x"}, "unknown option -z in -qz"},
        {"MissingValue", {"http://x", "-j"}, "-j needs a value"},
        {"FlagTakesNoEqualsValue", {"--json=yes", "http://x"}, "unknown option --json=yes"},
        {"ConnectionsOutOfRange", {"-c", "65", "http://x"}, "0 (Auto) to 64"},
        {"ConnectionsNotANumber", {"-c", "4x", "http://x"}, "0 (Auto) to 64"},
        {"JobsZero", {"-j", "0", "http://x"}, "1 to 64"},
        {"ReadTimeoutRoundingToZero", {"--read-timeout", "0.0004", "http://x"}, "0.001 to 86400"},
        {"ReadTimeoutHuge", {"--read-timeout", "1e300", "http://x"}, "0.001 to 86400"},
        {"ConnectTimeoutOverADay", {"--connect-timeout", "86401", "http://x"}, "0.001 to 86400"},
        {"TimeoutNotFinite", {"--read-timeout", "inf", "http://x"}, "0.001 to 86400"},
        {"TimeoutNegative", {"--connect-timeout=-1", "http://x"}, "0.001 to 86400"},
        {"TimeoutText", {"--read-timeout", "soon", "http://x"}, "0.001 to 86400"},
        {"HeaderWithoutColon", {"-H", "NoColon", "http://x"}, "\"Name: value\""},
        {"HeaderWithLineBreak", {"-H", "X-A: 1\r\nX-B: 2", "http://x"}, "line break"},
        {"HeaderRangeIsOurs", {"-H", "Range: bytes=0-1", "http://x"}, "set by zavri-get"},
        {"UserAgentWithLineBreak", {"-A", "a\nb", "http://x"}, "line break"},
        {"UserWithoutName", {"-u", ":pw", "http://x"}, "NAME or NAME:PASSWORD"},
        {"RateZero", {"--limit-rate", "0", "http://x"}, "500K or 4M"},
        {"RateUnknownSuffix", {"--limit-rate", "4T", "http://x"}, "500K or 4M"},
        {"MaxPerHostOutOfRange", {"--max-per-host", "65", "http://x"}, "0 (no cap) to 64"},
        {"ChecksumUnknownAlgorithm", {"--checksum", "crc32=abcd", "http://x"}, "unknown checksum algorithm"},
        {"ChecksumWrongLength", {"--checksum", "md5=abc", "http://x"}, "32 hex digits"},
        {"ChecksumAndList", {"--checksum", "md5=" + std::string(32, '0'), "--checksum-file", "l", "http://x"},
         "either --checksum or --checksum-file"},
        {"DestAndDir", {"-d", "x", "http://x", "dest"}, "either DEST or -d DIR"},

        // Short options combined as getopt reads them.
        {"CombinedFlagsAndValue", {"-qj4", "-kvc8", "http://x"}, "", [](const CliOptions& o) {
             // Flags may share one dash until a letter that takes a value, which then swallows the
             // rest: in -kvc8, k and v are flags and c gets "8".
             EXPECT_TRUE(o.quiet);
             EXPECT_EQ(o.jobs, 4);
             EXPECT_TRUE(o.network.insecure);
             EXPECT_TRUE(o.verbose);
             EXPECT_EQ(o.connections, 8);
         }},
        {"CombinedValueFromTheNextArgument", {"-qo", "out.bin", "http://x"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.dest, "out.bin"); }},
        {"CombinedBadValue", {"-qj0", "http://x"}, "-j takes 1 to 64"},
        // Output as curl names it.
        {"OutputFile", {"http://x", "--output=a.bin"}, "", [](const CliOptions& o) {
             EXPECT_EQ(o.urls, std::vector<std::string>{"http://x"});
             EXPECT_EQ(o.dest, "a.bin");
             // Naming a file with --output must not switch to standard output; only the value "-"
             // does that.
             EXPECT_FALSE(o.to_stdout);
         }},
        {"OutputInsideOutputDir", {"--output-dir", "/d", "-o", "a.bin", "http://x"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.dest, "/d/a.bin"); }},
        {"OutputDirIsDir", {"--output-dir", "d", "http://x", "http://y"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.directory, "d"); }},
        {"OutputDashIsStandardOutput", {"-o", "-", "http://x"}, "", [](const CliOptions& o) {
             // The "-" is turned into the flag and dropped as a name, so no later step can create
             // a file called "-".
             EXPECT_TRUE(o.to_stdout);
             EXPECT_EQ(o.dest, "");
         }},
        {"DestDashIsStandardOutput", {"http://x", "-"}, "", [](const CliOptions& o) { EXPECT_TRUE(o.to_stdout); }},
        {"RemoteName", {"-O", "http://x"}, "", [](const CliOptions& o) { EXPECT_EQ(o.dest, ""); }},
        {"RemoteNameAndOutput", {"-O", "-o", "f", "http://x"}, "either -O"},
        {"OutputTwice", {"-o", "a", "-o", "b", "http://x"}, "-o is given twice"},
        {"OutputWithTwoUrls", {"-o", "a", "http://x", "http://y"}, "one download's file"},
        {"OutputWithList", {"-o", "a", "-i", "l.txt"}, "one download's file"},
        {"StandardOutputAndJson", {"--json", "-o", "-", "http://x"}, "--json cannot go there"},
        {"StandardOutputAndChecksum", {"--checksum", "md5=" + std::string(32, '0'), "http://x", "-"},
         "cannot be checked"},
        // Cookies and certificates as curl and wget spell them.
        {"CookieValueOrFile", {"-b", "a=b", "-b", "jar.txt", "--load-cookies", "w.txt", "--cookie-jar", "out.txt",
                               "http://x"},
         "", [](const CliOptions& o) {
             // The "=" decides: "a=b" is a cookie, "jar.txt" is a file to read. --load-cookies
             // adds to the same list of files, while --cookie-jar names the file to write and
             // stays apart.
             EXPECT_EQ(o.cookies, std::vector<std::string>{"a=b"});
             EXPECT_EQ(o.cookie_files, (std::vector<std::string>{"jar.txt", "w.txt"}));
             EXPECT_EQ(o.cookie_jar, "out.txt");
         }},
        {"InsecureAndCacert", {"-k", "--cacert", "ca.pem", "http://x"}, "", [](const CliOptions& o) {
             // The two options do not cancel each other; the CA file is kept even when -k is
             // given.
             EXPECT_TRUE(o.network.insecure);
             EXPECT_EQ(o.network.ca_file, "ca.pem");
         }},
        // Retries.
        {"RetryDefaults", {"http://x"}, "", [](const CliOptions& o) {
             // retries counts the attempts after the first, so the default makes up to four
             // attempts. That is also why "-t 5", which counts the first one, is stored as 4.
             EXPECT_EQ(o.retries, 3);
             EXPECT_EQ(o.retry_delay, 1000ms);
         }},
        {"RetryAndDelay", {"--retry", "0", "--retry-delay=2.5", "http://x"}, "", [](const CliOptions& o) {
             // 0 is allowed and means one attempt only. The delay takes fractions of a second: 2.5
             // becomes 2500 ms.
             EXPECT_EQ(o.retries, 0);
             EXPECT_EQ(o.retry_delay, 2500ms);
         }},
        {"TriesCountsTheFirstAttempt", {"-t", "5", "http://x"}, "", [](const CliOptions& o) { EXPECT_EQ(o.retries, 4); }},
        {"TriesZero", {"-t", "0", "http://x"}, "1 to 1001 attempts"},
        {"RetryNegative", {"--retry", "-1", "http://x"}, "0 (no retries) to 1000"},
        {"RetryDelayNegative", {"--retry-delay", "-1", "http://x"}, "seconds from 0 to 86400"},
        {"Verbose", {"--verbose", "http://x"}, "", [](const CliOptions& o) { EXPECT_TRUE(o.verbose); }},

        // URLs refused before any request, and destinations that read as URLs.
        {"SchemeFtp", {"ftp://h/f"}, "URL ftp://h/f: only http:// and https://"},
        {"SchemeFile", {"file:///etc/passwd"}, "only http:// and https://"},
        {"NoSchemeAlone", {"example.com/f"}, "only http:// and https://"},
        {"NoHost", {"http:///f"}, "names no host"},
        {"NoHostOnlyUser", {"https://ann@/f"}, "names no host"},
        {"BadPort", {"http://h:http/f"}, "port is not a number"},
        {"PortTooLarge", {"http://h:65536/f"}, "port is not a number"},
        {"Space", {"http://h/a b"}, "holds a space"},
        {"ControlCharacter", {"http://h/a\tb"}, "control character"},
        {"NulByte", {std::string("http://h/a\0b", 12)}, "URL http://h/a\\x00b: the URL holds a NUL byte"},
        {"Over64KiB", {"http://h/" + std::string(65536, 'a')}, "longer than 64 KiB"},
        {"PasswordNotEchoed", {"ftp://ann:secret@h/"}, "URL ftp://ann:***@h/"},
        {"Ipv6AndEmptyPort", {"http://[::1]:8080/f", "https://h:/f"}, ""},
        {"SecondArgumentHostPort", {"http://h/a", "localhost:8080/b"}, "did you mean http://localhost:8080/b?"},
        {"SecondArgumentHostWithDot", {"http://h/a", "example.com/f.iso"}, "did you mean http://example.com/f.iso?"},
        {"SecondArgumentAfterDoubleDash", {"http://h/a", "--", "example.com/f.iso"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.dest, "example.com/f.iso"); }},
        {"SecondArgumentAsOutput", {"-o", "example.com/f.iso", "http://h/a"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.dest, "example.com/f.iso"); }},
        {"NamesAndFoldersAreDestinations", {"http://h/a", "f.tar.gz"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.dest, "f.tar.gz"); }},
        {"RelativeFolderIsADestination", {"http://h/a", "../out.d/x"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.dest, "../out.d/x"); }},
        {"WindowsPathIsADestination", {"http://h/a", "C:/x/y.bin"}, "",
         [](const CliOptions& o) { EXPECT_EQ(o.dest, "C:/x/y.bin"); }},
    };
}

// Carries no state of its own; it only ties the rows of args_cases() to the Parse test below.
class Args : public ::testing::TestWithParam<ArgsCase> {};

} // namespace

// Runs once for each row, so a failure names its row and the other rows still run.
TEST_P(Args, Parse) {
    const ArgsCase& c = GetParam();
    const ParseResult r = parse_arguments(c.args);
    // NoUrl must fail although its error is empty, so it is picked out by name; renaming that row
    // would turn it into one that should parse. The std::string makes this a comparison of text
    // and not of two pointers.
    const bool ok = c.error.empty() && c.name != std::string("NoUrl");
    if (ok) {
        // Stops the row on failure, because check would otherwise judge options from a parse that
        // did not succeed. The parser's own message is printed to show why.
        ASSERT_EQ(r.action, ParseResult::Action::Run) << r.error;
        c.check(r.options);
    } else {
        ASSERT_EQ(r.action, ParseResult::Action::Usage);
        // Only a part of the message is compared, so its wording may grow around that part. For
        // NoUrl the part is empty, which leaves the Usage action as the thing tested.
        EXPECT_NE(r.error.find(c.error), std::string::npos) << r.error;
    }
}

// The last argument names each test after its row, as in Table/Args.Parse/UrlAlone. Without it the
// rows would be numbered, and the numbers would shift with every row put in between.
INSTANTIATE_TEST_SUITE_P(Table, Args, ::testing::ValuesIn(args_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Both requests take effect wherever they stand before "--": -h wins although "--bogus" is
// unknown, and --version wins although a URL came first.
TEST(ArgsActions, HelpAndVersionWinOverLaterArguments) {
    EXPECT_EQ(parse_arguments({"-h", "--bogus"}).action, ParseResult::Action::Help);
    EXPECT_EQ(parse_arguments({"http://x", "--version"}).action, ParseResult::Action::Version);
    // After "--" it is no option but a URL, and not one that can be fetched.
    const ParseResult after = parse_arguments({"--", "--help"});
    EXPECT_EQ(after.action, ParseResult::Action::Usage);
    EXPECT_NE(after.error.find("URL --help: only http:// and https://"), std::string::npos) << after.error;
}

// The passwords are overwritten in place with one asterisk per byte, so no argument changes its
// length. The rows of the table above register as Table/Args, so this plain suite called Args does
// not clash with them.
TEST(Args, PasswordsBlankedInTheArgumentsThemselves) {
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"-u", "ann:pw", "http://x"}, {"-u", "ann:**", "http://x"}},
        {{"--user", "ann:a:b", "http://x"}, {"--user", "ann:***", "http://x"}},
        {{"--user=ann:secret", "-uann:pw"}, {"--user=ann:******", "-uann:**"}},
        {{"-u", "ann", "http://x:8080"}, {"-u", "ann", "http://x:8080"}},     // no password given
        {{"-H", "-u", "http://x:1"}, {"-H", "-u", "http://x:1"}},               // a header's value
        {{"--", "-u", "ann:pw"}, {"--", "-u", "ann:pw"}},                 // not options any more
        {{"-j", "2", "--user", "b:c"}, {"-j", "2", "--user", "b:*"}},
        {{"-x", "http://bob:pw@px:3128", "http://x"}, {"-x", "http://bob:**@px:3128", "http://x"}},
        {{"--proxy", "bob:p@ss@px:1080"}, {"--proxy", "bob:****@px:1080"}}, // no scheme; "@" inside
        {{"--proxy=socks5h://a:b@px", "-xc:dd@px:1"}, {"--proxy=socks5h://a:*@px", "-xc:**@px:1"}},
        {{"-x", "px:3128", "-x", "http://bob@px:1"}, {"-x", "px:3128", "-x", "http://bob@px:1"}}, // none
        {{"-qu", "ann:pw", "-kuann:pw"}, {"-qu", "ann:**", "-kuann:**"}},  // combined with flags
        {{"-qH", "-u", "-u", "a:b"}, {"-qH", "-u", "-u", "a:*"}},           // -H took "-u"
    };
    for (const auto& [in, out] : cases) {
        // A copy that may be written to, since the table is const. It must outlive argv and must
        // not be resized once argv points into its strings.
        std::vector<std::string> storage = in;
        std::vector<char*> argv;
        // The same shape as main's argv but without the program's name, so the very first element
        // may already hold a password, as in "--user=ann:secret".
        for (auto& a : storage) argv.push_back(a.data());
        blank_passwords(argv.data(), static_cast<int>(argv.size()));
        // The strings are built anew from the pointers, each up to its NUL, so a terminator that
        // was moved or overwritten would show up as a difference as well.
        EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.end()), out);
    }
}

// The suffixes are powers of 1024 in either case. Anything that gives no usable rate yields
// nullopt rather than a number or an exception.
TEST(Rates, Suffixes) {
    EXPECT_EQ(parse_rate("800"), 800);
    EXPECT_EQ(parse_rate("500k"), 512000);
    EXPECT_EQ(parse_rate("4M"), 4 << 20);
    // 1.5 × 1073741824; the fraction is applied before the result becomes a whole number of bytes.
    EXPECT_EQ(parse_rate("1.5G"), 1610612736);
    // Less than one byte per second, so there is no whole rate to return.
    EXPECT_EQ(parse_rate("0.5"), std::nullopt);
    EXPECT_EQ(parse_rate("-1K"), std::nullopt);
    EXPECT_EQ(parse_rate("M"), std::nullopt);
    // About 10^39 bytes, far beyond any 64-bit count. It must be refused before the conversion to
    // an integer, which is undefined for a value out of range.
    EXPECT_EQ(parse_rate("1e30G"), std::nullopt);
}

// A URL starts at the beginning of its line, and the indented lines below it, by spaces or a tab,
// are its options. The text also carries a byte order mark, CRLF endings, comments and a blank
// line, none of which may end up in an item.
TEST(InputList, UrlsWithTheirOwnOptions) {
    const std::string sha = std::string(64, 'b');
    const auto items = parse_input_list("\xEF\xBB\xBF# a comment\r\n"
                                        "http://h/a\r\n"
                                        "  dest=sub/a.bin\n"
                                        "\tchecksum=sha-256=" + sha + "\n"
                                        "\n"
                                        "http://h/b\n"
                                        "   # an indented comment\n"
                                        "http://h/c  \n");
    // Must stop on a wrong count, since the lines below index into the list.
    ASSERT_EQ(items.size(), 3u);
    // "sha-256" with a hyphen means the same as "sha256", and the carriage return after the URL is
    // gone.
    EXPECT_EQ(items[0], (DownloadItem{"http://h/a", "sub/a.bin", Checksum{DigestAlgorithm::Sha256, sha}}));
    // Nothing carries over from the item before it, and the indented comment below this URL is not
    // taken for an option line.
    EXPECT_EQ(items[1], (DownloadItem{"http://h/b", "", std::nullopt}));
    // The two spaces behind the URL are cut off and not refused as part of it.
    EXPECT_EQ(items[2].url, "http://h/c");
}

TEST(InputList, ErrorsNameTheLine) {
    // Each pair holds a list and a part of its error. The texts with a NUL need the s suffix,
    // because a plain literal would be converted only up to its first NUL and the rest would not
    // reach the parser.
    const std::pair<std::string, std::string> cases[] = {
        {"  dest=x\nhttp://h/a\n", "line 1: an option line needs a URL"},
        {"http://h/a\n  out=x\n", "line 2: unknown option 'out'"},
        {"http://h/a\n  dest=x\n  dest=y\n", "line 3: dest= is given twice"},
        {"http://h/a\n  dest=\n", "line 2: dest= needs a path"},
        {"http://h/a\n\n  checksum=md5=zz\n", "line 3: a MD5 checksum has 32 hex digits"},
        {"http://h/a\thttp://mirror/a\n", "line 1: one URL per line"},
        {"http://h/a\nftp://h/b\n", "line 2: ftp://h/b: only http:// and https://"},
        {"http://h/a\nhttp://h/s0002.bin\0junk\n"s, "line 2: http://h/s0002.bin\\x00junk"}, // not cut at the NUL
        {"http://h/a\nhttp://h/s0002.bin\0junk\n"s, "holds a NUL byte"},
        {"\0\0\0\0\n"s, "line 1: "},
        {"http://h/a\n  dest=../x\n", "line 2: dest=../x: \"..\" would lead out of the folder"},
        {"http://h/a\n  dest=a/../../x\n", "line 2: dest=a/../../x: \"..\""},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_input_list(text);
            // Records the failure without leaving the test, so the remaining texts are still
            // tried.
            ADD_FAILURE() << "accepted: " << text;
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(message), std::string::npos) << e.what();
        }
    }
}

// The lines name no algorithm; it follows from the number of hex digits: 32 for MD5, 40 for SHA-1,
// 64 for SHA-256 and 128 for SHA-512.
TEST(ChecksumList, Sha256sumFormatAndLookup) {
    const std::string md5(32, 'c'), sha1(40, 'd'), sha256(64, 'e'), sha512(128, 'f');
    // Between digest and name stand exactly two characters, a space and then a space or "*". All
    // behind them is the name, so the double space inside "name with  spaces" has to survive,
    // while the carriage return after b.tar does not.
    const auto list = parse_checksum_list("# made by hand\n" + sha256 + "  a.bin\n" + md5 + " *dist/b.tar\r\n" +
                                          sha1 + "  name with  spaces\n\n" + sha512 + "  c.iso\n");
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(find_listed(list, "a.bin"), (Checksum{DigestAlgorithm::Sha256, sha256}));
    // Listed as dist/b.tar but found by its file name alone, so a list made in a parent folder
    // still fits.
    EXPECT_EQ(find_listed(list, "b.tar"), (Checksum{DigestAlgorithm::Md5, md5}));
    EXPECT_EQ(find_listed(list, "name with  spaces"), (Checksum{DigestAlgorithm::Sha1, sha1}));
    EXPECT_EQ(find_listed(list, "c.iso"), (Checksum{DigestAlgorithm::Sha512, sha512}));
    // The match has to begin at a path component: "tar" ends "dist/b.tar" but is not its file
    // name.
    EXPECT_EQ(find_listed(list, "tar"), std::nullopt);
    // In turn: one separator character too few, a digest of 63 digits, a missing name, and text
    // that is not hex. Each must throw and not be skipped, or a file could go unchecked without
    // notice.
    for (const std::string& bad : {sha256 + " a.bin", std::string(63, 'e') + "  a", sha256 + "  ", std::string("zz  a")})
        EXPECT_THROW(parse_checksum_list(bad), std::invalid_argument) << bad;
}

// Compares against the well-known digests of the three-byte message "abc", so a mistake in the
// code cannot hide behind a value computed by that same code.
TEST(FileDigest, KnownDigestsOfOneFile) {
    test::TempDir dir;
    // Exactly three bytes, without a newline; one byte more would change all four digests.
    test::write_bytes(dir / "abc", "abc");
    EXPECT_EQ(file_digest(dir / "abc", DigestAlgorithm::Md5), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(file_digest(dir / "abc", DigestAlgorithm::Sha1), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(file_digest(dir / "abc", DigestAlgorithm::Sha256),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Compares the first 16 of the 128 digits.
    EXPECT_EQ(file_digest(dir / "abc", DigestAlgorithm::Sha512).substr(0, 16), "ddaf35a193617aba");
    // A file that cannot be read throws; it must not yield the digest of empty input.
    EXPECT_THROW(file_digest(dir / "missing", DigestAlgorithm::Md5), std::system_error);
}

TEST(CookieJar, SendsWhatMatchesHostPathSchemeAndTime) {
    // The tab-separated fields are domain, subdomains too, path, HTTPS only, expiry, name and
    // value. "#HttpOnly_" starts a cookie and not a comment, so the third entry counts.
    const auto jar = parse_cookie_jar("# Netscape HTTP Cookie File\n"
                                      ".example.com\tTRUE\t/\tFALSE\t0\tall\t1\n"
                                      "example.com\tFALSE\t/docs\tFALSE\t0\tdocs\t2\n"
                                      "#HttpOnly_www.example.com\tFALSE\t/\tTRUE\t4102444800\tsecure\t3\n"
                                      "example.com\tFALSE\t/\tFALSE\t1000\told\t4\n"
                                      "other.org\tFALSE\t/\tFALSE\t0\tother\t5\n");
    // The expired cookie is among the five: reading keeps it, and time is judged only when a
    // header is built.
    ASSERT_EQ(jar.size(), 5u);
    // Lies between the two expiry times in the jar, so "old" (1000) has run out and "secure"
    // (4102444800) has not. An expiry of 0 marks a session cookie, which does not run out by time.
    const std::int64_t now = 2000000000;
    EXPECT_EQ(cookie_header_value(jar, "http://example.com/docs/a.pdf", now), "all=1; docs=2");
    // The path /docs covers /docs/a.pdf but not /docsx: a prefix counts only when it ends at a
    // slash or at the end of the path.
    EXPECT_EQ(cookie_header_value(jar, "http://example.com/docsx", now), "all=1");
    // The host is compared without regard to case. "docs" and "old" stay out since their entries
    // are for example.com alone, without its subdomains.
    EXPECT_EQ(cookie_header_value(jar, "https://WWW.Example.com/f", now), "all=1; secure=3");
    // The same host without TLS, so the cookie marked as secure is held back.
    EXPECT_EQ(cookie_header_value(jar, "http://www.example.com/f", now), "all=1");
    // Ends in "example.com", but without a dot in front of it, so it is another site and gets
    // nothing.
    EXPECT_EQ(cookie_header_value(jar, "http://notexample.com/", now), "");
    // One second before its expiry "old" is still sent. Both cookies keep the order of the file.
    EXPECT_EQ(cookie_header_value(jar, "http://example.com/", 999), "all=1; old=4");
    // Three fields where seven are needed: the whole file is refused, not just the line.
    EXPECT_THROW(parse_cookie_jar("example.com\tFALSE\t/\n"), std::invalid_argument);
}

// What a server's Set-Cookie puts into the jar that --cookie-jar writes, and
// that the file reads back the same.
TEST(CookieJar, SetCookieKeptReplacedAndWrittenBack) {
    // A fixed time passed in by hand, so the expected expiry values are exact and do not depend on
    // the clock.
    const std::int64_t now = 2000000000;
    // Supplies what a cookie leaves out: its host becomes the domain and its folder the path.
    const std::string url = "https://www.example.com/app/login";
    const auto sid = parse_set_cookie("sid=abc; Path=/; Domain=.example.com; Secure; HttpOnly", url, now);
    ASSERT_TRUE(sid);
    // The leading dot is dropped; that the cookie covers subdomains is kept in include_subdomains
    // instead.
    EXPECT_EQ(sid->domain, "example.com");
    EXPECT_TRUE(sid->include_subdomains && sid->secure && sid->http_only);
    // Neither Max-Age nor Expires was given, so it is a session cookie, stored with 0 as in the
    // file format.
    EXPECT_EQ(sid->expires, 0);
    const auto lang = parse_set_cookie("lang=de; Max-Age=60", url, now);
    ASSERT_TRUE(lang);
    // Without a Domain attribute the cookie belongs to the host that answered, not to its parent
    // domain.
    EXPECT_EQ(lang->domain, "www.example.com");
    EXPECT_EQ(lang->path, "/app"); // the request's folder
    EXPECT_EQ(lang->expires, now + 60);
    // The older date form with hyphens has to be understood too, and gives seconds since 1970 in
    // UTC.
    EXPECT_EQ(parse_set_cookie("t=1; Expires=Wed, 21-Oct-2037 07:28:00 GMT", url, now)->expires, 2139722880);
    // Another site's domain, and a value without a name, set nothing.
    EXPECT_FALSE(parse_set_cookie("x=1; Domain=other.org", url, now));
    EXPECT_FALSE(parse_set_cookie("novalue", url, now));

    std::vector<Cookie> jar;
    put_cookie(jar, *sid, now);
    put_cookie(jar, *lang, now);
    // The name, domain and path are those of the first "lang", so its value changes from "de" to
    // "fr" and the jar does not grow.
    put_cookie(jar, *parse_set_cookie("lang=fr; Max-Age=60", url, now), now); // replaces
    EXPECT_EQ(jar.size(), 2u);
    EXPECT_EQ(jar.back().value, "fr");
    // Max-Age=0 makes the cookie expire at once, so putting it removes the stored one and adds
    // nothing.
    put_cookie(jar, *parse_set_cookie("lang=; Max-Age=0", url, now), now); // deletes
    ASSERT_EQ(jar.size(), 1u);
    // A full round trip: what is written must be read back equal to the jar in memory, or cookies
    // would change from one run to the next.
    EXPECT_EQ(parse_cookie_jar(format_cookie_jar(jar, now)), jar);
}

// -v's lines: what a bug report may show, and nothing secret.
TEST(VerboseTrace, SecretsMasked) {
    // Each pair holds the kind of line (">" sent, "<" received, "*" a note) with its text, and the
    // line expected. Names and schemes stay readable: "Basic" and "sid=" remain, only their
    // secrets become ***. In Set-Cookie just the first pair is masked, so Path and HttpOnly can
    // still be seen.
    const std::pair<std::pair<char, std::string>, std::string> cases[] = {
        {{'>', "GET /f?x=1 HTTP/1.1"}, "> GET /f?x=1 HTTP/1.1"},
        {{'>', "Authorization: Basic YW5uOmh1bnRlcjIy"}, "> Authorization: Basic ***"},
        {{'>', "proxy-authorization: Bearer t0k3n"}, "> proxy-authorization: Bearer ***"},
        {{'>', "Cookie: sid=abc; lang=de"}, "> Cookie: sid=***; lang=***"},
        {{'<', "Set-Cookie: sid=abc; Path=/; HttpOnly"}, "< Set-Cookie: sid=***; Path=/; HttpOnly"},
        {{'<', "Location: https://ann:pw@h/next"}, "< Location: https://ann:***@h/next"},
        {{'*', "Re-using existing connection with host h"}, "* Re-using existing connection with host h"},
        {{'*', "Uses proxy env variable http_proxy == 'http://bob:s3cret@px:3128'"},
         "* Uses proxy env variable http_proxy == 'http://bob:***@px:3128'"},
    };
    // The empty third argument means that no proxy was given, so these secrets must be recognised
    // from the line alone.
    for (const auto& [in, out] : cases)
        EXPECT_EQ(trace_line(in.first, in.second, ""), out);
    // A proxy given by -x: its password goes in every form libcurl may quote it.
    EXPECT_EQ(trace_line('*', "Connected to px (127.0.0.1) port 3128, user bob:p%40ss", "bob:p@ss@px:3128"),
              "* Connected to px (127.0.0.1) port 3128, user bob:***");
}

// Checks how the parsed options and the PlanInputs gathered elsewhere are merged into finished
// items: the URLs of the command line come first, then those of the input list.
TEST(Plan, DestinationsHeadersAndDigests) {
    const std::string md5(32, '1');
    ParseResult parsed = parse_arguments({"-d", "/dl", "-H", "X-A: 1", "-b", "a=b", "-u", "ann:pw", "http://h/1"});
    ASSERT_EQ(parsed.action, ParseResult::Action::Run);
    PlanInputs in;
    // The base for relative destinations. It must not show up in the first half, where -d gives an
    // absolute folder.
    in.current_dir = "/cwd";
    // One relative and one absolute destination, to tell apart which of them the folder from -d
    // applies to.
    in.listed = {{"http://h/2", "sub/two", Checksum{DigestAlgorithm::Md5, md5}}, {"http://h/3", "/abs/three", {}}};
    in.jar = parse_cookie_jar("h\tFALSE\t/\tFALSE\t0\tj\tk\n");
    const auto items = plan_downloads(parsed.options, in);
    ASSERT_EQ(items.size(), 3u);
    // Just the folder, since no file name was given for this URL.
    EXPECT_EQ(items[0].dest, "/dl");
    EXPECT_EQ(items[1].dest, "/dl/sub/two");
    // An absolute path in the list wins over -d; only "sub/two" was placed below /dl.
    EXPECT_EQ(items[2].dest, "/abs/three");
    EXPECT_EQ(items[1].checksum, (Checksum{DigestAlgorithm::Md5, md5}));
    // The order is fixed: the -H lines, then a single Cookie line with the -b values ahead of the
    // matching ones from the jar, then the credentials from -u.
    EXPECT_EQ(items[0].network.extra_headers,
              (std::vector<std::string>{"X-A: 1", "Cookie: a=b; j=k", "Authorization: Basic YW5uOnB3"}));

    parsed = parse_arguments({"-u", "ann", "http://x/1", "out"});
    in = {};
    // Stands in for the password missing from "-u ann"; the options leave it unset, so the plan
    // takes this one.
    in.password = "asked";
    in.current_dir = "/cwd";
    const auto one = plan_downloads(parsed.options, in);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].dest, "/cwd/out"); // printed paths are absolute
    // With the jar emptied and no -b there is no Cookie line at all, not an empty one.
    EXPECT_EQ(one[0].network.extra_headers, std::vector<std::string>{"Authorization: Basic YW5uOmFza2Vk"});
}

TEST(TerminalText, EscapesWhatSteersTheTerminal) {
    // "\x9B" and "2J" are separate literals because the escape would otherwise take the 2 as
    // another hex digit. Overlong forms such as C0 AF are not valid UTF-8, so they are shown byte
    // by byte.
    const std::pair<std::string, std::string> cases[] = {
        {"plain/ä.bin", "plain/ä.bin"},
        {"a\x1b[31mred", "a\\x1B[31mred"},
        {"line\nbreak\ttab\x7f", "line\\x0Abreak\\x09tab\\x7F"},
        {"evil\xE2\x80\xAEgpj.exe", "evil\\u{202E}gpj.exe"},
        {"\xE2\x81\xA6iso\xE2\x81\xA9 \xD8\x9C \xE2\x80\x8F", "\\u{2066}iso\\u{2069} \\u{061C} \\u{200F}"},
        {"c1\xC2\x9B" "2J", "c1\\u{009B}2J"},
        {"bad\xFF\xC3", "bad\\xFF\\xC3"},
        {"overlong\xC0\xAF \xE0\x80\xAF", "overlong\\xC0\\xAF \\xE0\\x80\\xAF"},
        {"\xF0\x9F\x93\xA6 emoji", "\xF0\x9F\x93\xA6 emoji"},
        {"C:\\Users\\a", "C:\\Users\\a"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(terminal_safe(in), out);
}

TEST(ProgressLine, OneAndSeveralDownloads) {
    // 1048576 of 4194304 bytes is 25.0%, and the last number, 3, is the seconds left.
    EXPECT_EQ(single_progress_line({1, 1048576, 4194304, 1048576, 3}), "1.0 MB / 4.0 MB   25.0%  1.0 MB/s  00:03");
    // A total of 0 means that the size is unknown, so the percentage and the time left are
    // omitted.
    EXPECT_EQ(single_progress_line({1, 2048, 0, 1024, 0}), "2.0 KB  1.0 KB/s");
    const std::vector<TransferProgress> running{{1, 512, 1024, 100, 5}, {3, 2048, 0, 1024, 0}};
    // The first transfer has 512 of 1024 bytes and shows 50.0%; the second has no total and shows
    // its bytes instead. The numbers behind the list are downloads done, downloads in all, and
    // columns available.
    EXPECT_EQ(queue_progress_line(running, 1, 4, 200), "[1] 50.0% 100.0 B/s  [3] 2.0 KB 1.0 KB/s  (1 of 4 done)");
    // With 11 columns the line is cut to 10 characters, which leaves the last column free.
    EXPECT_EQ(queue_progress_line(running, 1, 4, 11), "[1] 50.0% ");
    // With nothing running only the counter remains, without the spaces that would separate it
    // from a transfer.
    EXPECT_EQ(queue_progress_line({}, 4, 4, 80), "(4 of 4 done)");
}

// Every option the parser knows is in --help, the manual page and both
// completions, so none of them falls behind.
TEST(OptionDocs, EveryOptionIsDocumentedEverywhere) {
    // Set by the build to the source tree, so the manual page and completions are read from there
    // and not from an installed copy.
    const std::string root = ZAVRI_SOURCE_DIR;
    const std::pair<std::string, std::string> docs[] = {
        {"--help", help_text()},
        {"man page", test::read_bytes(root + "/docs/zavri-get.1")},
        {"bash completion", test::read_bytes(root + "/packaging/completions/zavri-get.bash")},
        {"zsh completion", test::read_bytes(root + "/packaging/completions/_zavri-get")},
    };
    for (const auto& [where, text] : docs) {
        // Stops at an empty text, which would otherwise report each option as missing and bury the
        // real cause.
        ASSERT_FALSE(text.empty()) << where;
        // The man page writes "-" as "\-".
        std::string plain = text;
        // Each replacement removes one backslash, so searching again from the start comes to an
        // end.
        for (std::size_t at; (at = plain.find("\\-")) != std::string::npos;)
            plain.replace(at, 2, "-");
        // The list comes from the program itself, so a new option fails here until all four texts
        // name it.
        for (const OptionName& o : option_names()) {
            EXPECT_NE(plain.find(o.long_name), std::string::npos) << o.long_name << " missing in " << where;
            // An option may have no short form, and then there is nothing more to look for.
            if (!o.short_name.empty()) {
                EXPECT_NE(plain.find(o.short_name), std::string::npos) << o.short_name << " missing in " << where;
            }
        }
    }
}
