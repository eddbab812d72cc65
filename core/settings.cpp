#include "core/settings.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <io.h>
#else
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

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i.
// A malformed sequence (overlong, surrogate, beyond U+10FFFF, truncated) yields
// U+FFFD for its first byte, so the written file stays valid JSON. Texts that
// came through load_settings or from Qt are always well formed.
unsigned decode_utf8(const std::string& s, std::size_t& i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t len = 0;
    unsigned cp = 0;
    unsigned min = 0;
    if ((lead & 0xE0) == 0xC0) {
        len = 2, cp = lead & 0x1F, min = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        len = 3, cp = lead & 0x0F, min = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        len = 4, cp = lead & 0x07, min = 0x10000;
    } else {
        ++i;
        return 0xFFFD;
    }
    if (i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (std::size_t k = 1; k < len; ++k) {
        const unsigned b = byte(i + k);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += len;
    return cp;
}

// JSON string with every character outside printable ASCII escaped, so the
// file is pure ASCII whatever the texts hold.
void append_string(std::string& out, const std::string& s)
{
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const unsigned cp = decode_utf8(s, i);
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

void append_value(std::string& out, const Settings& value, int level)
{
    if (value.is_string()) {
        append_string(out, value.get_ref<const std::string&>());
    } else if (value.is_object() || value.is_array()) {
        const bool object = value.is_object();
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

std::string display_name(const std::filesystem::path& path)
{
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

std::FILE* open_for_writing(const std::filesystem::path& path)
{
#ifdef _WIN32
    return _wfopen(path.c_str(), L"wb");
#else
    return std::fopen(path.c_str(), "wb");
#endif
}

// Forces the written bytes to the disk before the rename makes them the file.
int flush_to_disk(std::FILE* f)
{
    if (std::fflush(f) != 0)
        return -1;
#ifdef _WIN32
    return _commit(_fileno(f));
#else
    return fsync(fileno(f));
#endif
}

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
        return s;
    }();
    return defaults;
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
        const Settings parsed = Settings::parse(text, nullptr, /*allow_exceptions=*/false);
        if (parsed.is_discarded() || !parsed.is_object())
            return result;
        for (auto it = parsed.begin(); it != parsed.end(); ++it)
            result[it.key()] = *it;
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

    // Written beside the file and renamed over it, so that the file is at any
    // moment either the old or the new text, never a part of one.
    std::filesystem::path temp = path;
    temp += ".tmp";

    std::FILE* f = open_for_writing(temp);
    if (f == nullptr) {
        const int error = errno;
        throw std::system_error(error, std::generic_category(), display_name(path));
    }

    int error = 0;
    if (std::fwrite(text.data(), 1, text.size(), f) != text.size() || flush_to_disk(f) != 0)
        error = errno;
    if (std::fclose(f) != 0 && error == 0)
        error = errno;
    if (error != 0) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::system_error(error, std::generic_category(), display_name(path));
    }

    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        throw std::system_error(ec, display_name(path));
    }
}

} // namespace zavri
