#include "core/ErrorKind.h"

#include "core/DatabaseError.h"
#include "core/DownloadError.h"

#include <system_error>

namespace zavri {

ErrorKind kind_of(const std::exception& e)
{
    if (const auto* download = dynamic_cast<const DownloadError*>(&e))
        return download->kind();
    if (dynamic_cast<const DatabaseError*>(&e) || dynamic_cast<const std::system_error*>(&e))
        return ErrorKind::Disk;
    return ErrorKind::Network;
}

} // namespace zavri
