#include "core/replace_file.h"

#include "core/utf8_path.h"

#include <QFile>
#include <QString>
#include <QUuid>

#include <system_error>

namespace zavri {

std::string replace_file_contents(const std::filesystem::path& path, const std::string& text)
{
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
        return ec.message();
    std::filesystem::path temp = path;
    temp += "." + QUuid::createUuid().toString(QUuid::Id128).left(12).toStdString() + ".tmp";
    QFile file(qt_path(temp));
    // NewOnly: never opens a file (or a link) that is already there.
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return file.errorString().toStdString();
    const bool written =
        file.write(text.data(), static_cast<qint64>(text.size())) == static_cast<qint64>(text.size()) && file.flush();
    file.close();
    if (!written) {
        std::filesystem::remove(temp, ec);
        return "cannot write " + file.fileName().toStdString();
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return ec.message();
    }
    return {};
}

} // namespace zavri
