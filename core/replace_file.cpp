#include "core/replace_file.h"

#include "core/atomic_write.h"

#include <QString>
#include <QUuid>

#include <system_error>

namespace zavri {

std::string replace_file_contents(const std::filesystem::path& path, const std::string& text, int mode)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return ec.message();
    // A temporary name of its own: two processes may write the same file.
    const std::string suffix = "." + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString() + ".tmp";
    try {
        write_file_atomically(path, text, {.mode = mode, .temp_suffix = suffix});
    } catch (const std::system_error& e) {
        return e.code().message();
    }
    return {};
}

} // namespace zavri
