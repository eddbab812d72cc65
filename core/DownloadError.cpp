/*
 * Sorts a failed file operation into LocalFile or Disk; the error_code overload checks the
 * category first, since another category's numbers could coincide with EMFILE or ENFILE.
 */
#include "core/DownloadError.h"

#include <cerrno>

namespace zavri {

ErrorKind local_failure_kind(int error)
{
    return error == EMFILE || error == ENFILE ? ErrorKind::LocalFile : ErrorKind::Disk;
}

ErrorKind local_failure_kind(const std::error_code& error)
{
    const bool errno_value = error.category() == std::generic_category() || error.category() == std::system_category();
    return errno_value ? local_failure_kind(error.value()) : ErrorKind::Disk;
}

} // namespace zavri
