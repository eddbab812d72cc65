#include "cli/help_text.h"

#include "core/config.h"

#include <curl/curl.h>

namespace zavri::cli {

std::string usage_text()
{
    return "Usage: zavri-get [options...] URL [DEST]\n"
           "       zavri-get [options...] URL... | -i FILE\n";
}

std::string help_text()
{
    return usage_text() +
           "\n"
           "Fetches each URL into DEST (a file path or an existing folder; default: the\n"
           "current folder), over several connections when the server allows it.\n"
           "Running the same command again continues from the partial data. Prints each\n"
           "final file path on standard output, in input order.\n"
           "\n"
           "Existing files: a name from the server or the URL never replaces a file;\n"
           "the download takes the first free NAME (1).EXT, NAME (2).EXT, ... instead.\n"
           "A DEST given as a file is replaced (a link there: its target). A file that\n"
           "has the server's size and Last-Modified date is already downloaded and\n"
           "nothing is fetched for it (DEST too, unless --overwrite). Devices, FIFOs\n"
           "and sockets are never written to (exit 7).\n"
           "\n"
           "Downloads:\n"
           "  -c, --connections N        connections per download: 0 (Auto, default) to 64\n"
           "  -j, --jobs N               downloads at once: 1 to 64 (default 3)\n"
           "  -i, --input-file FILE      URLs from FILE, one per line (\"-\": standard\n"
           "                             input); indented dest=PATH and checksum=ALGO=HEX\n"
           "                             lines below a URL apply to it alone\n"
           "  -d, --dir DIR              save into DIR, created when missing\n"
           "  -nc, --no-clobber          keep any file that exists where a download would\n"
           "                             write, and fetch nothing for it (exit 0)\n"
           "      --overwrite            replace an existing file, even under a name the\n"
           "                             server chose\n"
           "\n"
           "Integrity:\n"
           "      --checksum ALGO=HEX    the file's digest, checked before the file takes\n"
           "                             its name: sha-256, sha-512, sha-1 or md5 (one\n"
           "                             download only)\n"
           "      --checksum-file URL|PATH  a sha256sum-style list (\"HEX  NAME\" lines);\n"
           "                             each file it names is checked\n"
           "\n"
           "Requests:\n"
           "  -H, --header \"Name: value\" an extra request header (repeatable)\n"
           "  -A, --user-agent TEXT      the User-Agent header\n"
           "  -e, --referer URL          the Referer header\n"
           "  -b, --cookie \"a=b; c=d\"    cookies to send (repeatable)\n"
           "      --cookie-jar FILE      send the matching cookies of a Netscape-format\n"
           "                             cookie file (read only, never written)\n"
           "  -u, --user NAME[:PASSWORD] HTTP Basic credentials, sent to the URL's own\n"
           "                             server only; the password is asked when left out\n"
           "\n"
           "Connections:\n"
           "  -x, --proxy [SCHEME://][USER:PASSWORD@]HOST[:PORT]\n"
           "                             http, https, socks5 or socks5h proxy\n"
           "      --limit-rate RATE      bytes per second per download: 500K, 4M, 1G\n"
           "      --max-per-host N       connections open at once to one server across all\n"
           "                             downloads: 0 (no cap) to 64 (default: the\n"
           "                             max_threads_per_host setting)\n"
           "      --connect-timeout S    seconds to connect (0.001 to 86400; default 15)\n"
           "      --read-timeout S       seconds without data before a request fails\n"
           "                             (0.001 to 86400; default 60)\n"
           "      --ca-file PEM          trust this CA bundle too\n"
           "\n"
           "Output:\n"
           "  -q, --quiet                no status lines, notices or progress line\n"
           "      --json                 one JSON object per event on standard output\n"
           "  -h, --help                 this text\n"
           "  -V, --version              the version\n"
           "\n"
           "  --                         ends the options; every later argument is a URL\n"
           "\n"
           "Exit status: 0 all completed, 1 failed, 2 usage, 3 network, 4 HTTP status,\n"
           "5 protocol, 6 disk, 7 local file, 8 checksum, 130 interrupted (the first\n"
           "failed download in input order decides).\n";
}

std::string version_text()
{
    return std::string("zavri-get ") + APP_VERSION + "\n" + curl_version() + "\n";
}

} // namespace zavri::cli
