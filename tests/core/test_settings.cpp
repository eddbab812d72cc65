#include "core/settings.h"

#include "support/FileBytes.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <system_error>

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
  "proxy": ""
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

} // namespace
