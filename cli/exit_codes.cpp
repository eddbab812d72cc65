#include "cli/exit_codes.h"

namespace zavri::cli {

int exit_code_for(std::optional<ErrorKind> kind)
{
    if (!kind)
        return EXIT_FAILED;
    switch (*kind) {
    case ErrorKind::Network: return EXIT_NETWORK;
    case ErrorKind::HttpStatus: return EXIT_HTTP_STATUS;
    case ErrorKind::Protocol: return EXIT_PROTOCOL;
    case ErrorKind::Disk: return EXIT_DISK;
    case ErrorKind::LocalFile: return EXIT_LOCAL_FILE;
    case ErrorKind::Cancelled: return EXIT_INTERRUPTED;
    case ErrorKind::Checksum: return EXIT_CHECKSUM;
    // An option that cannot be used (a proxy text) is a usage error even when
    // only the engine finds it out.
    case ErrorKind::Setting: return EXIT_USAGE;
    }
    return EXIT_FAILED;
}

const char* kind_name(std::optional<ErrorKind> kind)
{
    if (!kind)
        return "unknown";
    switch (*kind) {
    case ErrorKind::Network: return "network";
    case ErrorKind::HttpStatus: return "http_status";
    case ErrorKind::Protocol: return "protocol";
    case ErrorKind::Disk: return "disk";
    case ErrorKind::LocalFile: return "local_file";
    case ErrorKind::Cancelled: return "cancelled";
    case ErrorKind::Checksum: return "checksum";
    case ErrorKind::Setting: return "setting";
    }
    return "unknown";
}

} // namespace zavri::cli
