/*
 * Turns starting at log-in on and off by keeping one entry outside the program: a registry value
 * on Windows, a desktop file elsewhere. The platform is chosen at compile time, so a build holds
 * one pair of enabled() and set_enabled(). Both work on the entry itself and keep no state between
 * calls. Elsewhere than on Windows, set_enabled() builds the file's text around exec_value() and
 * hands it to an atomic write, with failures turned into std::runtime_error carrying a readable
 * text.
 */
#include "core/Autostart.h"

#include "core/atomic_write.h"
#include "core/utf8_path.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#ifdef _WIN32
#include <QSettings>
#include <QString>
#endif

namespace zavri {

namespace {

#ifdef _WIN32
const QString RUN_KEY = QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
const QString RUN_VALUE = QStringLiteral("ZAVRI");
#endif


} // namespace

Autostart::Autostart(std::filesystem::path executable, std::filesystem::path entry)
    : executable_(std::move(executable)), entry_(std::move(entry))
{
}

std::filesystem::path Autostart::default_entry(const std::filesystem::path& home)
{
    std::filesystem::path config = home / ".config";
    // An unset, empty or relative variable leaves the default in place: with "cfg" the entry still
    // lands under <home>/.config, not under whatever the working directory happens to be.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        const std::filesystem::path given(xdg);
        if (given.is_absolute())
            config = given;
    }
    return config / "autostart" / "zavri.desktop";
}

std::string Autostart::exec_value(const std::filesystem::path& path)
{
    // Inside double quotes, '"', '`', '$' and '\' take a backslash; then the
    // file's own string escaping doubles every backslash once more, and a
    // literal '%' is written "%%" (a field code otherwise).
    std::string quoted = "\"";
    for (char c : path_utf8(path)) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The second pass must run over the finished result of the first, since it also doubles the
    // backslashes added there. A path /opt/a$b 5% becomes "/opt/a\$b 5%" and then "/opt/a\\$b
    // 5%%"; one backslash in a path ends up as four.
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

#ifdef _WIN32

bool Autostart::enabled() const
{
    // Presence alone counts; which executable the value names is not compared.
    QSettings run(RUN_KEY, QSettings::NativeFormat);
    return run.contains(RUN_VALUE);
}

void Autostart::set_enabled(bool on) const
{
    QSettings run(RUN_KEY, QSettings::NativeFormat);
    // The value is a command line, so the quotes keep a path with spaces in one piece.
    if (on)
        run.setValue(RUN_VALUE, QStringLiteral("\"%1\"").arg(QString::fromStdWString(executable_.native())));
    else
        run.remove(RUN_VALUE);
    // Pending changes are written out first, so that status() below also reports a write that
    // failed.
    run.sync();
    if (run.status() != QSettings::NoError)
        throw std::runtime_error("The log-in entry in the registry could not be changed.");
}

#else

bool Autostart::enabled() const
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(entry_, ec))
        return false;
    std::ifstream in(entry_, std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        // A file saved with CRLF line ends would otherwise never match the comparison below.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "Hidden=true")
            return false;
    }
    return true;
}

void Autostart::set_enabled(bool on) const
{
    std::error_code ec;
    if (!on) {
        // A link there is removed itself; what it points at stays.
        std::filesystem::remove(entry_, ec);
        // Removing an entry that does not exist sets no error, so switching off twice is fine.
        if (ec)
            throw std::runtime_error("The log-in entry " + path_utf8(entry_) + " could not be removed: " +
                                     ec.message());
        return;
    }
    // Folders already there are no error either; a fresh home may lack the autostart folder.
    std::filesystem::create_directories(entry_.parent_path(), ec);
    if (ec)
        throw std::runtime_error("The folder " + path_utf8(entry_.parent_path()) + " could not be created: " +
                                 ec.message());
    const std::string text = "[Desktop Entry]\n"
                             "Type=Application\n"
                             "Name=ZAVRI\n"
                             "Comment=Starts ZAVRI when you log in\n"
                             "Exec=" + exec_value(executable_) + "\n"
                             "Icon=zavri\n"
                             "Terminal=false\n"
                             "X-GNOME-Autostart-enabled=true\n";
    // Readable by the desktop session like any autostart entry.
    try {
        write_file_atomically(entry_, text, {.mode = 0644, .temp_suffix = ".zavri-new"});
    } catch (const std::system_error& e) {
        throw std::runtime_error("The log-in entry " + path_utf8(entry_) + " could not be written: " +
                                 e.code().message());
    }
}

#endif

} // namespace zavri
