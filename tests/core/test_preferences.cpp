// Preferences read for use from a settings map, and the log-in entry file.

#include "core/Autostart.h"
#include "core/Preferences.h"

#include "support/FileBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <tuple>

#include <cstdlib>

using namespace zavri;
using zavri::test::read_bytes;
using zavri::test::write_bytes;
namespace fs = std::filesystem;

TEST(Preferences, ValuesOfTheWrongTypeOrOutOfRangeReadAsTheDefault)
{
    // Kept for the whole test: the block on simultaneous downloads near the end reads it again.
    const Preferences defaults = Preferences::from(DEFAULTS());
    EXPECT_FALSE(defaults.start_with_windows);
    EXPECT_FALSE(defaults.clipboard_monitor);
    EXPECT_TRUE(defaults.notifications);
    EXPECT_EQ(defaults.default_threads, 0);
    EXPECT_EQ(defaults.max_threads_per_host, 32);
    EXPECT_EQ(defaults.download_folder, "");
    EXPECT_EQ(defaults.proxy, "");

    // The two thread settings treat bad numbers differently. default_threads falls back to 0 for a
    // value it doesn't accept, such as 3, -4 or 8.0. max_threads_per_host is moved to the nearest
    // end of 1 to 64, so 100 gives 64 and 0 gives 1, and a fraction is cut, so 3.5 gives 3. A
    // string in its place gives the default, 32.
    const struct {
        const char* json;
        int threads;
        int per_host;
        bool notifications;
        bool clipboard;
        const char* proxy;
    } cases[] = {
        {R"({"default_threads": 8, "max_threads_per_host": 3})", 8, 3, true, false, ""},
        {R"({"default_threads": 3, "max_threads_per_host": 100})", 0, 64, true, false, ""},
        {R"({"default_threads": -4, "max_threads_per_host": 0})", 0, 1, true, false, ""},
        {R"({"default_threads": 99999999999999999999, "max_threads_per_host": 99999999999999999999})", 0, 64, true,
         false, ""},
        {R"({"default_threads": "8", "max_threads_per_host": 3.5})", 0, 3, true, false, ""},
        {R"({"default_threads": 8.0, "max_threads_per_host": "3"})", 0, 32, true, false, ""},
        {R"({"notifications": false, "clipboard_monitor": true, "proxy": "h:1"})", 0, 32, false, true, "h:1"},
        {R"({"notifications": "no", "clipboard_monitor": 1, "proxy": 3128})", 0, 32, true, false, ""},
    };
    for (const auto& c : cases) {
        Settings s = DEFAULTS();
        const Settings file = Settings::parse(c.json);
        // Laying the parsed keys over the defaults leaves the unnamed ones at their default, which
        // is why the rows without thread settings still expect 0 and 32.
        for (const auto& [k, v] : file.items())
            s[k] = v;
        const Preferences p = Preferences::from(s);
        EXPECT_EQ(p.default_threads, c.threads) << c.json;
        EXPECT_EQ(p.max_threads_per_host, c.per_host) << c.json;
        EXPECT_EQ(p.notifications, c.notifications) << c.json;
        EXPECT_EQ(p.clipboard_monitor, c.clipboard) << c.json;
        EXPECT_EQ(p.proxy, c.proxy) << c.json;
    }

    // The limit over all downloads: off unless a boolean says on; its value
    // within 1 KiB/s to 1 GiB/s.
    for (const auto& [json, on, kib] : std::vector<std::tuple<std::string, bool, int>>{
             {R"({})", false, 1024},
             {R"({"speed_limit_enabled": true, "speed_limit": 300})", true, 300},
             {R"({"speed_limit_enabled": "yes", "speed_limit": 0})", false, 1},
             {R"({"speed_limit_enabled": 1, "speed_limit": 1e400})", false, 1048576}}) {
        Settings s = DEFAULTS();
        // 1e400 is beyond the range of a double, whose largest value is about 1.8e308. That row
        // therefore parses an empty object and gets its two values by hand below.
        const Settings file = Settings::parse(json.find("1e400") == std::string::npos ? json : R"({})");
        for (const auto& [k, v] : file.items())
            s[k] = v;
        if (json.find("1e400") != std::string::npos) {
            // The integer 1 is not a boolean, so the limit stays off, just as it does for "yes".
            s["speed_limit_enabled"] = 1;
            // The number goes in as raw text and ends at the upper bound, 1048576 KiB/s, which is
            // 1 GiB/s.
            s["speed_limit"] = raw_settings_number("1e400");
        }
        const Preferences p = Preferences::from(s);
        EXPECT_EQ(p.speed_limit_enabled, on) << json;
        EXPECT_EQ(p.speed_limit, kib) << json;
    }

    // Retries: the count and the first delay, each within its range.
    const struct {
        const char* json;
        // Held within 0 to 100: 1000 gives 100 and -3 gives 0, while the string "5x" gives the
        // default, 5.
        int retries;
        // Held within 1 to 300: 0 gives 1 and 9999 gives 300. A fraction is cut, so 2.5 gives 2.
        int delay;
    } retry_cases[] = {
        {R"({})", 5, 10},
        {R"({"retries": 0, "retry_delay": 1})", 0, 1},
        {R"({"retries": 1000, "retry_delay": 0})", 100, 1},
        {R"({"retries": -3, "retry_delay": 9999})", 0, 300},
        {R"({"retries": "5x", "retry_delay": 2.5})", 5, 2},
    };
    for (const auto& c : retry_cases) {
        Settings s = DEFAULTS();
        const Settings file = Settings::parse(c.json);
        for (const auto& [k, v] : file.items())
            s[k] = v;
        const Preferences p = Preferences::from(s);
        EXPECT_EQ(p.retries, c.retries) << c.json;
        EXPECT_EQ(p.retry_delay, c.delay) << c.json;
    }

    // Through the settings file's own reader, numbers no 64-bit type holds are
    // kept as written and still read as the dialog shows them.
    const test::TempDir dir{"zavri-preferences"};
    const fs::path file = dir.path() / "settings.json";
    // The sign of an oversized number picks the bound: 1e400 ends at 64 and -1e400 at 1. An
    // ordinary fraction is cut, so 12.50 gives 12.
    for (const auto& [json, per_host] : std::vector<std::pair<std::string, int>>{
             {R"({"max_threads_per_host": 1e400})", 64},
             {R"({"max_threads_per_host": -1e400})", 1},
             {R"({"max_threads_per_host": 99999999999999999999})", 64},
             {R"({"max_threads_per_host": 12.50})", 12}}) {
        write_bytes(file, json);
        EXPECT_EQ(Preferences::from(load_settings(file)).max_threads_per_host, per_host) << json;
    }

    // Downloads at once: 1 to 32, read as the per-host cap is.
    EXPECT_EQ(defaults.downloads_at_once, 3);
    EXPECT_TRUE(defaults.keep_downloading_when_closed);
    // Numbers are cut and then held within the range, so 7.9 gives 7 and 33 gives 32. A string or
    // null isn't read as a number and gives the default, 3.
    for (const auto& [json, at_once] : std::vector<std::pair<std::string, int>>{
             {R"({"downloads_at_once": 5})", 5},
             {R"({"downloads_at_once": 0})", 1},
             {R"({"downloads_at_once": 33})", 32},
             {R"({"downloads_at_once": 7.9})", 7},
             {R"({"downloads_at_once": 1e400})", 32},
             {R"({"downloads_at_once": "5"})", 3},
             {R"({"downloads_at_once": null})", 3}}) {
        write_bytes(file, json);
        EXPECT_EQ(Preferences::from(load_settings(file)).downloads_at_once, at_once) << json;
    }
}

#ifndef _WIN32

namespace {

// Gives each test its own home folder and an Autostart bound to an entry inside it, so the log-in
// entries of the user running the tests aren't touched. The members depend on their order: entry
// is built from home, and autostart from entry.
class LogInEntry : public ::testing::Test {
protected:
    // A value inherited from the user's session would otherwise change what default_entry returns.
    void SetUp() override { unsetenv("XDG_CONFIG_HOME"); }
    test::TempDir home{"zavri-autostart"};
    fs::path entry = home.path() / ".config" / "autostart" / "zavri.desktop";
    Autostart autostart{"/opt/zavri/bin/zavri", entry};
};

} // namespace

TEST_F(LogInEntry, WrittenAndRemovedWithItsFolderMadeOnTheWay)
{
    EXPECT_EQ(Autostart::default_entry(home.path()), entry);
    // setenv copies the text, so the temporary path behind c_str() may go away after this
    // statement.
    setenv("XDG_CONFIG_HOME", (home.path() / "cfg").c_str(), 1);
    EXPECT_EQ(Autostart::default_entry(home.path()), home.path() / "cfg" / "autostart" / "zavri.desktop");
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1); // not absolute: ignored, as the XDG rules say
    EXPECT_EQ(Autostart::default_entry(home.path()), entry);
    unsetenv("XDG_CONFIG_HOME");

    EXPECT_FALSE(autostart.enabled());
    autostart.set_enabled(false); // nothing to remove: no error
    autostart.set_enabled(true);
    EXPECT_TRUE(autostart.enabled());
    // The whole file is compared, so a change to a key, the order of the lines or the quoting of
    // the program path shows up here.
    EXPECT_EQ(read_bytes(entry), "[Desktop Entry]\nType=Application\nName=ZAVRI\nComment=Starts ZAVRI when you log in\n"
                                 "Exec=\"/opt/zavri/bin/zavri\"\nIcon=zavri\nTerminal=false\n"
                                 "X-GNOME-Autostart-enabled=true\n");
    autostart.set_enabled(false);
    EXPECT_FALSE(fs::exists(entry));
    // Switching off removes the entry but leaves its folder, which may hold the entries of other
    // programs.
    EXPECT_TRUE(fs::is_directory(entry.parent_path()));
    // An empty folder also shows that writing the entry left no temporary file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 0);
}

TEST_F(LogInEntry, AnEntrySwitchedOffByTheDesktopCountsAsAbsent)
{
    fs::create_directories(entry.parent_path());
    // Hidden=true is the desktop entry way of marking an entry as deleted. The "\r\n" endings
    // check that the "\r" isn't taken as part of the value.
    write_bytes(entry, "[Desktop Entry]\r\nExec=zavri\r\nHidden=true\r\n");
    EXPECT_FALSE(autostart.enabled());
    // The file already exists here, so switching on has to replace its contents and can't stop at
    // finding it.
    autostart.set_enabled(true);
    EXPECT_TRUE(autostart.enabled());
}

TEST_F(LogInEntry, ALinkPlantedAtItsNameIsReplacedNeverFollowed)
{
    fs::create_directories(entry.parent_path());
    const fs::path victim = home.path() / "victim.txt";
    write_bytes(victim, "keep me");
    fs::create_symlink(victim, entry);
    // A planted link at the temporary name too.
    fs::create_symlink(victim, entry.string() + ".zavri-new");
    // Writing through either link would overwrite victim.txt, so its text afterwards shows whether
    // one was followed.
    autostart.set_enabled(true);
    EXPECT_EQ(read_bytes(victim), "keep me");
    EXPECT_FALSE(fs::is_symlink(entry));
    EXPECT_TRUE(autostart.enabled());

    // The entry is an ordinary file by now; the link is planted again to try removal as well.
    fs::remove(entry);
    fs::create_symlink(victim, entry);
    autostart.set_enabled(false);
    // symlink_status looks at the link itself. A plain exists() follows it, and would answer false
    // for a link left behind with its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(entry)));
    EXPECT_EQ(read_bytes(victim), "keep me");
}

TEST(LogInEntryExec, QuotedAsDesktopEntriesWant)
{
    // Two layers of escaping apply. Inside the quotes a backslash goes before $, a backquote, a
    // double quote and a backslash; then each backslash is doubled, as string values in desktop
    // files need. So $HOME becomes \\$HOME, and a single backslash becomes four. A percent sign is
    // doubled because a single one starts a field code.
    const struct {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/zavri", R"("/usr/bin/zavri")"},
        {"/home/a b/zavri", R"("/home/a b/zavri")"},
        {"/x/$HOME/`id`/\"q\"/zavri", R"("/x/\\$HOME/\\`id\\`/\\"q\\"/zavri")"},
        {"/x/back\\slash/100%/zavri", R"("/x/back\\\\slash/100%%/zavri")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Autostart::exec_value(c.path), c.exec) << c.path;
}

#endif
