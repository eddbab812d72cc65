#include "core/settings.h"

#include "core/text.h"
#include "core/utf8_path.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace zavri {

namespace {

#ifdef _WIN32
constexpr const char* EOL = "\r\n";
#else
constexpr const char* EOL = "\n";
#endif

constexpr const char* HEX = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit)
{
    out += "\\u";
    out += HEX[(unit >> 12) & 0xF];
    out += HEX[(unit >> 8) & 0xF];
    out += HEX[(unit >> 4) & 0xF];
    out += HEX[unit & 0xF];
}

// JSON string with every character outside printable ASCII escaped, so the
// file is pure ASCII whatever the texts hold.
void append_string(std::string& out, const std::string& s)
{
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        // A broken sequence (never in texts from load_settings or from Qt)
        // becomes U+FFFD, so the written file stays valid JSON.
        const Utf8Unit unit = read_utf8(s, i);
        const auto cp = static_cast<unsigned>(unit.code_point);
        i += unit.length;
        switch (cp) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Controls (DEL included) and everything beyond ASCII.
            if (cp < 0x20 || (cp >= 0x7F && cp <= 0xFFFF)) {
                append_u_escape(out, cp);
            } else if (cp > 0xFFFF) {
                const unsigned v = cp - 0x10000;
                append_u_escape(out, 0xD800 + (v >> 10));
                append_u_escape(out, 0xDC00 + (v & 0x3FF));
            } else {
                out += static_cast<char>(cp);
            }
        }
    }
    out += '"';
}

void append_indent(std::string& out, int level)
{
    out.append(static_cast<std::size_t>(level) * 2, ' ');
}

// The binary subtype that marks a number kept as written; binary values come
// from no JSON text otherwise.
constexpr std::uint64_t RAW_NUMBER = 0x7A;

void append_value(std::string& out, const Settings& value, int level)
{
    if (is_raw_settings_number(value)) {
        const auto& bytes = value.get_binary();
        out.append(bytes.begin(), bytes.end());
    } else if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
    } else if (value.is_object() || value.is_array()) {
        const bool object = value.is_object();
        if (level >= MAX_SETTINGS_DEPTH)
            throw std::invalid_argument("The settings are nested too deeply to be written");
        if (value.empty()) {
            out += object ? "{}" : "[]";
            return;
        }
        out += object ? '{' : '[';
        out += EOL;
        std::size_t remaining = value.size();
        for (auto it = value.begin(); it != value.end(); ++it) {
            append_indent(out, level + 1);
            if (object) {
                append_string(out, it.key());
                out += ": ";
            }
            append_value(out, *it, level + 1);
            if (--remaining > 0)
                out += ',';
            out += EOL;
        }
        append_indent(out, level);
        out += object ? '}' : ']';
    } else {
        // Booleans, null and numbers in the reader's own notation.
        out += value.dump();
    }
}

// A strict JSON reader (RFC 8259, UTF-8) for the settings file. Unlike the
// library's, it keeps every number that its usual form would change (1e400,
// integers beyond 64 bits, 1.50, -0) as written, and it refuses nesting
// deeper than MAX_SETTINGS_DEPTH before building any of it, so that nothing
// done later with a loaded value recurses without bound.
class Reader {
public:
    explicit Reader(std::string_view text) : s_(text) {}

    std::optional<Settings> document()
    {
        Settings v;
        skip_blanks();
        if (!value(v, 0))
            return std::nullopt;
        skip_blanks();
        if (i_ != s_.size())
            return std::nullopt;
        return v;
    }

private:
    bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
    bool digit() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }
    void skip_blanks()
    {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r'))
            ++i_;
    }
    bool literal(std::string_view word)
    {
        if (s_.substr(i_, word.size()) != word)
            return false;
        i_ += word.size();
        return true;
    }

    // depth: containers around this value.
    bool value(Settings& out, int depth)
    {
        if (i_ >= s_.size())
            return false;
        switch (s_[i_]) {
        case '{': return object(out, depth + 1);
        case '[': return array(out, depth + 1);
        case '"': {
            std::string text;
            if (!string(text))
                return false;
            out = std::move(text);
            return true;
        }
        case 't': out = true; return literal("true");
        case 'f': out = false; return literal("false");
        case 'n': out = nullptr; return literal("null");
        default: return number(out);
        }
    }

    bool object(Settings& out, int depth)
    {
        if (depth > MAX_SETTINGS_DEPTH)
            return false;
        ++i_;
        out = Settings::object();
        skip_blanks();
        if (at('}')) {
            ++i_;
            return true;
        }
        for (;;) {
            std::string key;
            Settings member;
            skip_blanks();
            if (!at('"') || !string(key))
                return false;
            skip_blanks();
            if (!at(':'))
                return false;
            ++i_;
            skip_blanks();
            if (!value(member, depth))
                return false;
            // A repeated key keeps its first place and takes the last value,
            // as the library's reader does.
            out[key] = std::move(member);
            skip_blanks();
            if (at('}')) {
                ++i_;
                return true;
            }
            if (!at(','))
                return false;
            ++i_;
        }
    }

    bool array(Settings& out, int depth)
    {
        if (depth > MAX_SETTINGS_DEPTH)
            return false;
        ++i_;
        out = Settings::array();
        skip_blanks();
        if (at(']')) {
            ++i_;
            return true;
        }
        for (;;) {
            Settings element;
            skip_blanks();
            if (!value(element, depth))
                return false;
            out.push_back(std::move(element));
            skip_blanks();
            if (at(']')) {
                ++i_;
                return true;
            }
            if (!at(','))
                return false;
            ++i_;
        }
    }

    bool hex4(unsigned& unit)
    {
        if (i_ + 4 > s_.size())
            return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const int d = hex_digit_value(s_[i_++]);
            if (d < 0)
                return false;
            unit = unit * 16 + static_cast<unsigned>(d);
        }
        return true;
    }

    static void append_utf8(std::string& out, char32_t cp)
    {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    bool string(std::string& out)
    {
        ++i_; // the opening quote
        for (;;) {
            if (i_ >= s_.size())
                return false;
            const unsigned char c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                const Utf8Unit unit = read_utf8(s_, i_);
                if (!unit.valid)
                    return false;
                out.append(s_.substr(i_, unit.length));
                i_ += unit.length;
                continue;
            }
            ++i_;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (i_ >= s_.size())
                return false;
            const char e = s_[i_++];
            switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                unsigned unit = 0;
                if (!hex4(unit))
                    return false;
                char32_t cp = unit;
                if (unit >= 0xDC00 && unit <= 0xDFFF)
                    return false; // a low surrogate without its high half
                if (unit >= 0xD800 && unit <= 0xDBFF) {
                    unsigned low = 0;
                    if (!literal("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return false;
                    cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return false;
            }
        }
    }

    bool number(Settings& out)
    {
        const std::size_t start = i_;
        if (at('-'))
            ++i_;
        if (at('0')) {
            ++i_;
        } else if (digit()) {
            while (digit())
                ++i_;
        } else {
            return false;
        }
        bool integral = true;
        if (at('.')) {
            ++i_;
            integral = false;
            if (!digit())
                return false;
            while (digit())
                ++i_;
        }
        if (at('e') || at('E')) {
            ++i_;
            integral = false;
            if (at('+') || at('-'))
                ++i_;
            if (!digit())
                return false;
            while (digit())
                ++i_;
        }
        const std::string_view token = s_.substr(start, i_ - start);
        const char* first = token.data();
        const char* last = first + token.size();
        bool converted = false;
        if (integral && token[0] == '-') {
            std::int64_t v = 0;
            converted = std::from_chars(first, last, v).ec == std::errc();
            out = v;
        } else if (integral) {
            std::uint64_t v = 0;
            converted = std::from_chars(first, last, v).ec == std::errc();
            out = v;
        } else {
            double v = 0;
            converted = std::from_chars(first, last, v).ec == std::errc();
            out = v;
        }
        // Kept as written wherever the value's own form would say it otherwise.
        if (!converted || out.dump() != token)
            out = raw_settings_number(token);
        return true;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

// The file a link at path leads to, through any chain of links: a save
// writes to it and leaves the links as they are.
std::filesystem::path link_target(const std::filesystem::path& path)
{
    std::filesystem::path p = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(p, ec))
            return p;
        const std::filesystem::path next = std::filesystem::read_symlink(p, ec);
        if (ec)
            throw std::system_error(ec, path_utf8(path));
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels), path_utf8(path));
}

#ifdef _WIN32

std::FILE* open_for_writing(const std::filesystem::path& path)
{
    return _wfopen(path.c_str(), L"wb");
}

int write_whole(std::FILE* f, const std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || std::fflush(f) != 0 ||
        _commit(_fileno(f)) != 0)
        return errno ? errno : EIO;
    return 0;
}

#else

// Every byte of text to fd, then to the disk.
int write_whole(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return ::fsync(fd) == 0 ? 0 : errno;
}

// The temporary file, created new: never through something planted at its name.
// Readable by its user alone, as a settings file without a predecessor stays:
// the proxy text may hold a password. A replacement takes the old file's mode.
int create_temporary(const std::filesystem::path& temp)
{
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(temp.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST && ::unlink(temp.c_str()) == 0) // left by an interrupted save
        fd = ::open(temp.c_str(), flags, 0600);
    return fd;
}

// Writes the file where it stands: for a folder that takes no new file, and
// for a file whose owner a replacement would not keep. Not atomic.
void write_in_place(const std::filesystem::path& target, const std::string& text, const std::string& name)
{
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), name);
    int error = write_whole(fd, text);
    // Cut the old text's tail only once the new text is on disk.
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(text.size())) != 0)
        error = errno;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        throw std::system_error(error, std::generic_category(), name);
}

#endif

} // namespace

const Settings& DEFAULTS()
{
    static const Settings defaults = [] {
        Settings s = Settings::object();
        s["start_with_windows"] = false;
        s["clipboard_monitor"] = false;
        s["browser_integration"] = false;
        s["default_threads"] = 0;
        s["max_threads_per_host"] = 32;
        s["theme"] = "Dark";
        s["notifications"] = true;
        s["download_folder"] = "";
        s["proxy"] = "";
        // Later preferences follow the nine, so a file written before them
        // keeps its lines in place.
        s["downloads_at_once"] = 3;
        s["retries"] = 5;
        s["retry_delay"] = 10;
        s["keep_downloading_when_closed"] = true;
        s["speed_limit_enabled"] = false;
        s["speed_limit"] = 1024; // KiB per second, over all downloads while enabled
        return s;
    }();
    return defaults;
}

Settings raw_settings_number(std::string_view text)
{
    return Settings::binary(Settings::binary_t::container_type(text.begin(), text.end()), RAW_NUMBER);
}

bool is_raw_settings_number(const Settings& value)
{
    return value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == RAW_NUMBER;
}

std::optional<double> settings_number(const Settings& value)
{
    if (value.is_number())
        return value.get<double>();
    if (!is_raw_settings_number(value))
        return std::nullopt;
    const auto& bytes = value.get_binary();
    const std::string text(bytes.begin(), bytes.end());
    double v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size())
        return v;
    // Beyond a double's range: the stream reader saturates where from_chars
    // gives up, and reads the same in every locale.
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    in >> v;
    return v;
}

Settings load_settings(const std::filesystem::path& path)
{
    Settings result = DEFAULTS();
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in)
            return result;
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (in.bad())
            return result;
        // The reader would skip a byte-order mark; such a file counts as broken.
        if (text.starts_with("\xEF\xBB\xBF"))
            return result;
        std::optional<Settings> parsed = Reader(text).document();
        if (!parsed || !parsed->is_object())
            return result;
        for (auto it = parsed->begin(); it != parsed->end(); ++it)
            result[it.key()] = std::move(*it);
    } catch (...) {
        return DEFAULTS();
    }
    return result;
}

std::string settings_text(const Settings& settings)
{
    std::string out;
    append_value(out, settings, 0);
    return out;
}

void save_settings(const Settings& settings, const std::filesystem::path& path)
{
    const std::string text = settings_text(settings);
    const std::string name = path_utf8(path);
    const std::filesystem::path target = link_target(path);

    // Written beside the file and renamed over it, so that the file is at any
    // moment either the old or the new text, never a part of one.
    std::filesystem::path temp = target;
    temp += ".tmp";
    const auto discard_temp = [&] {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
    };

#ifdef _WIN32
    std::FILE* f = open_for_writing(temp);
    if (f == nullptr) {
        const int error = errno;
        if (error == EACCES) {
            // The folder takes no new file: write the file itself.
            f = _wfopen(target.c_str(), L"wb");
            if (f == nullptr)
                throw std::system_error(errno, std::generic_category(), name);
            const int written = write_whole(f, text);
            if (std::fclose(f) != 0 || written != 0)
                throw std::system_error(written ? written : errno, std::generic_category(), name);
            return;
        }
        throw std::system_error(error, std::generic_category(), name);
    }
    int error = write_whole(f, text);
    if (std::fclose(f) != 0 && error == 0)
        error = errno;
#else
    struct stat old {};
    const bool replacing = ::stat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    const int fd = create_temporary(temp);
    if (fd < 0) {
        const int error = errno;
        if (error == EACCES || error == EPERM) {
            write_in_place(target, text, name);
            return;
        }
        throw std::system_error(error, std::generic_category(), name);
    }
    if (replacing) {
        // The replacement is the same file to everyone else: same mode, same
        // owner. Where the owner cannot be kept, the file is written in place.
        struct stat now {};
        const bool owner_kept = ::fstat(fd, &now) == 0 &&
            ((now.st_uid == old.st_uid && now.st_gid == old.st_gid) || ::fchown(fd, old.st_uid, old.st_gid) == 0);
        if (!owner_kept) {
            ::close(fd);
            discard_temp();
            write_in_place(target, text, name);
            return;
        }
        if (::fchmod(fd, old.st_mode & 07777) != 0) {
            const int error = errno;
            ::close(fd);
            discard_temp();
            throw std::system_error(error, std::generic_category(), name);
        }
    }
    int error = write_whole(fd, text);
    if (::close(fd) != 0 && error == 0)
        error = errno;
#endif
    if (error != 0) {
        discard_temp();
        throw std::system_error(error, std::generic_category(), name);
    }

    std::error_code ec;
    std::filesystem::rename(temp, target, ec);
    if (ec) {
        discard_temp();
        throw std::system_error(ec, name);
    }
}

} // namespace zavri
