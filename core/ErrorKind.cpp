/*
 * Maps an exception to an ErrorKind by its dynamic type; the first matching cast wins.
 */
#include "core/ErrorKind.h"

#include "core/DatabaseError.h"
#include "core/DownloadError.h"

#include <system_error>

namespace zavri {

ErrorKind kind_of(const std::exception& e)
{
    if (const auto* download = dynamic_cast<const DownloadError*>(&e))
        return download->kind();
    // The kind depends on the error code, through local_failure_kind.
    if (const auto* system = dynamic_cast<const std::system_error*>(&e))
        return local_failure_kind(system->code());
    if (dynamic_cast<const DatabaseError*>(&e))
        return ErrorKind::Disk;
    return ErrorKind::Network;
}

} // namespace zavri
