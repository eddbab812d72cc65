#include "core/settings.h"

#include "support/FileBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <system_error>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace fs = std::filesystem;
using namespace zavri;
using zavri::test::read_bytes;
using zavri::test::write_bytes;

namespace {

// The expected file text, written here with LF line ends.
std::string file_text(std::string lf_text)
{
#ifdef _WIN32
    std::string out;
    for (char c : lf_text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
#else
    return lf_text;
#endif
}

std::vector<std::string> keys_of(const Settings& s)
{
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

const std::vector<std::string> DEFAULT_KEYS = {
    "start_with_windows", "clipboard_monitor", "browser_integration",
    "default_threads",    "max_threads_per_host", "theme",
    "notifications",      "download_folder",   "proxy",
    "downloads_at_once",  "retries",            "retry_delay",
    "keep_downloading_when_closed",
    "speed_limit_enabled", "speed_limit",
};

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path = dir / "settings.json";
    }
    std::vector<fs::path> dir_entries() const
    {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(dir))
            names.push_back(e.path().filename());
        return names;
    }

    zavri::test::TempDir temp;
    fs::path dir = temp.path();
    fs::path path;
};

TEST_F(SettingsTest, MissingFileYieldsDefaultsAndCreatesNothing)
{
    const Settings s = load_settings(path);
    EXPECT_EQ(keys_of(s), DEFAULT_KEYS);
    EXPECT_EQ(s, DEFAULTS());
    EXPECT_TRUE(dir_entries().empty());
}

TEST_F(SettingsTest, SavedDefaultsHaveTheExactFileFormat)
{
    save_settings(DEFAULTS(), path);
    EXPECT_EQ(read_bytes(path), file_text(R"({
  "start_with_windows": false,
  "clipboard_monitor": false,
  "browser_integration": false,
  "default_threads": 0,
  "max_threads_per_host": 32,
  "theme": "Dark",
  "notifications": true,
  "download_folder": "",
  "proxy": "",
  "downloads_at_once": 3,
  "retries": 5,
  "retry_delay": 10,
  "keep_downloading_when_closed": true,
  "speed_limit_enabled": false,
  "speed_limit": 1024
})"));
    EXPECT_EQ(settings_text(DEFAULTS()), read_bytes(path));
    EXPECT_EQ(dir_entries(), std::vector<fs::path>{"settings.json"}); // no temporary left
}

TEST_F(SettingsTest, FileValuesMergeOverDefaultsAndUnknownKeysSurviveASave)
{
    write_bytes(path, R"({"proxy": "http://proxy.test:8080/x", "default_threads": "four",
        "zeta": [1, {"a": []}, {}, "s"], "theme": "Light", "alpha": {"k": null, "n": -2.5},
        "max_threads_per_host": 64})");
    const Settings s = load_settings(path);

    std::vector<std::string> expected_keys = DEFAULT_KEYS;
    expected_keys.push_back("zeta");
    expected_keys.push_back("alpha");
    EXPECT_EQ(keys_of(s), expected_keys);
    EXPECT_EQ(s["default_threads"], "four"); // types are never checked
    EXPECT_EQ(s["max_threads_per_host"], 64);
    EXPECT_EQ(s["notifications"], true);

    save_settings(s, path);
    EXPECT_EQ(read_bytes(path), file_text(R"({
  "start_with_windows": false,
  "clipboard_monitor": false,
  "browser_integration": false,
  "default_threads": "four",
  "max_threads_per_host": 64,
  "theme": "Light",
  "notifications": true,
  "download_folder": "",
  "proxy": "http://proxy.test:8080/x",
  "downloads_at_once": 3,
  "retries": 5,
  "retry_delay": 10,
  "keep_downloading_when_closed": true,
  "speed_limit_enabled": false,
  "speed_limit": 1024,
  "zeta": [
    1,
    {
      "a": []
    },
    {},
    "s"
  ],
  "alpha": {
    "k": null,
    "n": -2.5
  }
})"));
    EXPECT_EQ(load_settings(path), s);
}

TEST_F(SettingsTest, NonAsciiAndControlCharactersAreEscapedAndReadBack)
{
    Settings s = DEFAULTS();
    const std::string folder =
        "C:/Users/J\xC3\xB6rg/\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB8/"
        "\xE6\x97\xA5\xE6\x9C\xAC/\xF0\x9F\x98\x80 \"q\" back\\slash\ttab\x01\x7f\b\f\n\r end";
    s["download_folder"] = folder;
    s["\xC3\xBC" "ber"] = "\xE2\x80\x94"; // an unknown non-ASCII key
    save_settings(s, path);

    const std::string bytes = read_bytes(path);
    for (unsigned char c : bytes)
        ASSERT_LT(c, 0x80u) << "non-ASCII byte in the file";
    EXPECT_NE(bytes.find(R"("download_folder": "C:/Users/J\u00f6rg/\u0417\u0430\u0433\u0440\u0443)"
                         R"(\u0437\u043a\u0438/\u65e5\u672c/\ud83d\ude00 \"q\" back\\slash\ttab)"
                         R"(\u0001\u007f\b\f\n\r end",)"),
              std::string::npos)
        << bytes;
    EXPECT_NE(bytes.find(R"("\u00fcber": "\u2014")"), std::string::npos) << bytes;

    const Settings back = load_settings(path);
    EXPECT_EQ(back["download_folder"], folder);
    EXPECT_EQ(back, s);
}

TEST_F(SettingsTest, BrokenFilesYieldExactlyTheDefaultsAndStayUntouched)
{
    const std::vector<std::string> broken = {
        "",
        "{\"theme\": \"Light\"",                          // truncated
        "\xEF\xBB\xBF{\"theme\": \"Light\"}",             // byte-order mark
        "{\"theme\": \"Li\xFFght\"}",                     // invalid UTF-8
        "{\"theme\": \"\xC3\x28\"}",                      // bad continuation byte
        "{\"theme\": \"\xED\xA0\x80\"}",                  // encoded surrogate
        "{\"theme\": \"Light\"} trailing",
        "{\"theme\": \"Light\", // note\n}",
        "[\"theme\", \"Light\"]",
        "\"Light\"",
        "42",
        "null",
    };
    for (const auto& content : broken) {
        SCOPED_TRACE(content);
        write_bytes(path, content);
        EXPECT_EQ(load_settings(path), DEFAULTS());
        EXPECT_EQ(read_bytes(path), content);
    }
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load_settings(path), DEFAULTS());
}

TEST_F(SettingsTest, SaveReplacesTheFileWholeAndReportsFailures)
{
    write_bytes(path, std::string(5000, ' ') + "{\"theme\": \"Old\"}");
    save_settings(DEFAULTS(), path);
    EXPECT_EQ(read_bytes(path), settings_text(DEFAULTS()));
    EXPECT_EQ(dir_entries(), std::vector<fs::path>{"settings.json"});

    try {
        save_settings(DEFAULTS(), dir / "missing" / "settings.json");
        ADD_FAILURE() << "save into a missing folder succeeded";
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << e.what();
    }
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // A folder in the way of the file: the save fails and leaves no temporary behind.
    const fs::path blocked = dir / "blocked";
    fs::create_directories(blocked / "inner");
    EXPECT_THROW(save_settings(DEFAULTS(), blocked), std::system_error);
    EXPECT_TRUE(fs::is_directory(blocked / "inner"));
    EXPECT_FALSE(fs::exists(dir / "blocked.tmp"));
}


// A file of the nine defaults in the file format with one more member.
std::string defaults_and(const std::string& key, const std::string& value_text)
{
    std::string text = settings_text(DEFAULTS());
    const auto close = text.rfind('}');
    text.erase(close);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text + file_text(",\n  \"" + key + "\": " + value_text + "\n}");
}

// Numbers are written back exactly as they were read, and a number that no
// 64-bit type holds spoils nothing else of the file.
TEST_F(SettingsTest, NumbersRoundTripExactly)
{
    const std::vector<std::string> numbers = {
        "1e400", "-1e400", "1e-400", "100000000000000000000", "-100000000000000000000",
        "18446744073709551616", "18446744073709551615", "-9223372036854775808", "-9223372036854775809",
        "1.50", "1E5", "1e+5", "-0", "-0.0", "0.1", "1e30", "5", "-2.5", "0",
        "123456789012345678901234567890.123456789e-3",
    };
    for (const auto& n : numbers) {
        SCOPED_TRACE(n);
        const std::string text = defaults_and("x", "[" + n + ", {\"n\": " + n + "}]");
        // Written in one line; the save lays the array out over several.
        write_bytes(path, text);
        Settings s = load_settings(path);
        ASSERT_EQ(keys_of(s).size(), DEFAULT_KEYS.size() + 1) << "the file counted as broken";
        s["theme"] = "Light";
        save_settings(s, path);
        const std::string saved = read_bytes(path);
        EXPECT_NE(saved.find(file_text("\"theme\": \"Light\"")), std::string::npos) << saved;
        EXPECT_NE(saved.find(file_text("\"x\": [\n    " + n + ",\n    {\n      \"n\": " + n + "\n    }\n  ]")),
                  std::string::npos)
            << saved;
        EXPECT_EQ(load_settings(path), s);
    }
    // Plain numbers stay plain numbers.
    write_bytes(path, R"({"max_threads_per_host": 12, "y": -2.5})");
    const Settings plain = load_settings(path);
    EXPECT_TRUE(plain["max_threads_per_host"].is_number_unsigned());
    EXPECT_EQ(plain["y"], -2.5);
    // What a control reads of a number kept as written.
    EXPECT_EQ(settings_number(raw_settings_number("1e30")), 1e30);
    EXPECT_EQ(settings_number(raw_settings_number("1e400")), std::numeric_limits<double>::max());
    EXPECT_EQ(settings_number(raw_settings_number("-1e400")), -std::numeric_limits<double>::max());
    EXPECT_EQ(settings_number(Settings("5")), std::nullopt);
}

// Nesting beyond the limit makes the file broken: the defaults, and no value
// built whose copy or layout could recurse without bound. Within the limit a
// file loads and saves.
TEST_F(SettingsTest, NestingBeyondTheLimitYieldsTheDefaults)
{
    // {"x": [[...]]} with depth containers in all, the object included.
    const auto nested = [](int depth, char open, char close, bool closed) {
        std::string text = "{\"theme\": \"Light\", \"x\": ";
        text += std::string(static_cast<std::size_t>(depth - 1), open);
        if (closed)
            text += std::string(static_cast<std::size_t>(depth - 1), close) + "}";
        return text;
    };
    struct Case {
        const char* name;
        std::string text;
        bool loads;
    };
    std::string objects = "{\"theme\": \"Light\", \"x\": ";
    for (int i = 0; i < 70000; ++i)
        objects += "{\"k\": ";
    objects += "1" + std::string(70000, '}') + "}";
    const Case cases[] = {
        {"arrays at the limit", nested(MAX_SETTINGS_DEPTH, '[', ']', true), true},
        {"arrays one beyond", nested(MAX_SETTINGS_DEPTH + 1, '[', ']', true), false},
        {"60,000 arrays", nested(60000, '[', ']', true), false},
        {"60,000 arrays, never closed", nested(60000, '[', ']', false), false},
        {"70,000 objects", objects, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_bytes(path, c.text);
        const Settings s = load_settings(path);
        if (!c.loads) {
            EXPECT_EQ(s, DEFAULTS());
            EXPECT_EQ(read_bytes(path), c.text);
            continue;
        }
        EXPECT_EQ(s["theme"], "Light");
        save_settings(s, path);
        EXPECT_EQ(load_settings(path), s);
    }
    // A value built deeper than a file may be is refused, not laid out.
    Settings deep = DEFAULTS();
    Settings* inner = &deep["x"];
    for (int i = 0; i < MAX_SETTINGS_DEPTH; ++i)
        inner = &((*inner)["k"] = Settings::object());
    save_settings(DEFAULTS(), path);
    EXPECT_THROW(save_settings(deep, path), std::invalid_argument);
    EXPECT_EQ(read_bytes(path), settings_text(DEFAULTS()));
}

#ifndef _WIN32
namespace {

struct FileState {
    unsigned mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    ino_t inode = 0;
};

FileState state_of(const fs::path& p)
{
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return {static_cast<unsigned>(st.st_mode & 07777), st.st_uid, st.st_gid, st.st_ino};
}

// A folder that takes no new file while the files in it stay writable: no
// write permission for an ordinary user, the immutable flag for root (who
// ignores permissions). False where neither can be had.
class ClosedFolder {
public:
    explicit ClosedFolder(fs::path dir) : dir_(std::move(dir))
    {
        if (::geteuid() != 0) {
            closed_ = ::chmod(dir_.c_str(), 0555) == 0;
            return;
        }
#ifdef __linux__
        const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_IMMUTABLE_FL;
            immutable_ = closed_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        if (fd >= 0)
            ::close(fd);
#endif
    }
    ~ClosedFolder()
    {
#ifdef __linux__
        if (immutable_) {
            const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
            int flags = 0;
            if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_IMMUTABLE_FL;
                ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
            }
            if (fd >= 0)
                ::close(fd);
            return;
        }
#endif
        ::chmod(dir_.c_str(), 0755);
    }
    ClosedFolder(const ClosedFolder&) = delete;
    ClosedFolder& operator=(const ClosedFolder&) = delete;
    bool closed() const { return closed_; }

private:
    fs::path dir_;
    bool closed_ = false;
    bool immutable_ = false;
};

} // namespace

// A save keeps what the file is to the system: its mode, its owner, the links
// that lead to it. It replaces the file atomically where it can and writes it
// in place where its folder takes no new file.
TEST_F(SettingsTest, SaveKeepsModeOwnerAndLinks)
{
    Settings changed = DEFAULTS();
    changed["proxy"] = "http://user:secret@proxy.test:3128";
    const std::string text = settings_text(changed);
    const std::string old_text = settings_text(DEFAULTS());
    const bool root = ::geteuid() == 0;

    struct Case {
        const char* name;
        unsigned mode;
        bool foreign_owner;   // owned by another user (root only)
        bool closed_folder;   // the folder takes no new file
        bool atomic;          // the file is replaced by a new one
    };
    const Case cases[] = {
        {"mode 600", 0600, false, false, true},
        {"mode 640", 0640, false, false, true},
        {"mode 604", 0604, false, false, true},
        {"another owner", 0640, true, false, true},
        {"folder takes no new file", 0600, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign_owner && !root)
            continue; // only root can hand a file to someone else
        const fs::path folder = dir / "case";
        fs::create_directories(folder);
        const fs::path file = folder / "settings.json";
        write_bytes(file, old_text);
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.foreign_owner) {
            ASSERT_EQ(::chown(file.c_str(), 4321, 4322), 0);
        }
        const FileState before = state_of(file);
        {
            std::optional<ClosedFolder> closed;
            if (c.closed_folder) {
                closed.emplace(folder);
                if (!closed->closed()) {
                    ADD_FAILURE() << "cannot close the folder here";
                    continue;
                }
            }
            save_settings(changed, file);
        }
        EXPECT_EQ(read_bytes(file), text);
        const FileState after = state_of(file);
        EXPECT_EQ(after.mode, c.mode);
        EXPECT_EQ(after.uid, before.uid);
        EXPECT_EQ(after.gid, before.gid);
        EXPECT_EQ(after.inode != before.inode, c.atomic);
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(folder))
            names.push_back(e.path().filename());
        EXPECT_EQ(names, std::vector<fs::path>{"settings.json"});
        fs::remove_all(folder);
    }

    // The first save makes a file for its user alone: the proxy may hold a password.
    save_settings(changed, dir / "first.json");
    EXPECT_EQ(state_of(dir / "first.json").mode, 0600u);

    // Links, relative and absolute and in a chain, stay links; the save goes
    // to the file at their end, which keeps its mode.
    fs::create_directories(dir / "real");
    const fs::path target = dir / "real" / "settings.json";
    write_bytes(target, old_text);
    ::chmod(target.c_str(), 0600);
    fs::create_symlink("real/settings.json", dir / "hop");
    fs::create_symlink(dir / "hop", path);
    save_settings(changed, path);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_EQ(fs::read_symlink(path), dir / "hop");
    EXPECT_EQ(fs::read_symlink(dir / "hop"), "real/settings.json");
    EXPECT_EQ(read_bytes(target), text);
    EXPECT_EQ(state_of(target).mode, 0600u);
    EXPECT_EQ(load_settings(path), changed);

    // A link planted at the temporary name leads nowhere: the file it points
    // at stays as it was.
    const fs::path victim = dir / "victim";
    write_bytes(victim, "keep");
    fs::create_symlink(victim, target.string() + ".tmp");
    save_settings(DEFAULTS(), path);
    EXPECT_EQ(read_bytes(victim), "keep");
    EXPECT_EQ(read_bytes(target), old_text);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target.string() + ".tmp")));
}
#endif

} // namespace
