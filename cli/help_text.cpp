/*
 * Holds the fixed texts zavri-get prints about itself: the synopsis, the full option list and the
 * version. The synopsis is a function of its own because two places use it: run_downloads prints
 * it after a usage error, and the full help begins with it. The ranges, defaults and exit statuses
 * in the help are typed in as plain text and not built from the constants the program runs on, so
 * a change to one of those needs the same change here.
 */
#include "cli/help_text.h"

#include "core/config.h"

#include <curl/curl.h>

namespace zavri::cli {

// Ends with a newline, so a caller can write it out as it is and put more text straight after it.
// It is the one copy of the synopsis: a new way to call the program is added here and shows in
// --help and after a usage error alike.
std::string usage_text()
{
    // The second line starts with seven blanks, the width of "Usage: ", so that both forms of the
    // command begin in the same column.
    return "Usage: zavri-get [options...] URL [DEST | -o FILE | -o -]\n"
           "       zavri-get [options...] URL... | -i FILE\n";
}

// The compiler joins the adjacent literals into one, so only the synopsis is added at run time.
// Each line needs its own \n, or it would run into the next. Descriptions start after 29
// characters where the option leaves room: "  -c, --connections N" takes 21 and 8 blanks follow.
// An option too long for that, such as --cookie, has its description on the next line. In the
// source, a line with \" looks one place too wide for each backslash, though its output lines up.
std::string help_text()
{
    // The exit statuses at the end repeat the numbers of exit_codes.h, and the 60 seconds at
    // --retry-delay repeat the bound that retry_policy sets in operate.cpp. The empty line after
    // the synopsis comes from the first \n here, as usage_text already ends its own last line.
    return usage_text() +
           "\n"
           "Fetches each URL (http or https) into DEST (a file path or an existing folder;\n"
           "default: the current folder), over several connections when the server\n"
           "allows it. DEST \"-\" (or -o -) writes the body to standard output instead.\n"
           "Running the same command again continues from the partial data. Prints each\n"
           "final file path, absolute, on standard output, in input order.\n"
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
           "      --output-dir DIR       the same as -d\n"
           "  -o, --output FILE          save the one URL as FILE (\"-\": standard output,\n"
           "                             in order, nothing on disk)\n"
           "  -O, --remote-name          the server's name in the current folder or -d\n"
           "                             (the default)\n"
           "      --retry N              retries of a download after a failure that may\n"
           "                             pass (connection, time-out, 408, 429, 5xx):\n"
           "                             0 to 1000 (default 3); it continues from its data\n"
           "  -t, --tries N              N attempts in all (--retry N-1)\n"
           "      --retry-delay S        seconds before the first retry (default 1),\n"
           "                             doubling up to 60; a Retry-After is honoured\n"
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
           "  -b, --cookie \"a=b; c=d\"|FILE\n"
           "                             cookies to send (repeatable); a value without\n"
           "                             \"=\" is a Netscape-format cookie file\n"
           "      --load-cookies FILE    send the matching cookies of a cookie file\n"
           "      --cookie-jar FILE      read FILE when it exists, and write into it at\n"
           "                             the end the cookies the servers set\n"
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
           "      --cacert PEM           the same as --ca-file\n"
           "  -k, --insecure             do not check certificates (a warning says so)\n"
           "\n"
           "Output:\n"
           "  -q, --quiet                no status lines, notices or progress line\n"
           "      --json                 one JSON object per event on standard output\n"
           "  -v, --verbose              each request's and answer's head on standard\n"
           "                             error, credentials and cookies masked\n"
           "  -h, --help                 this text\n"
           "  -V, --version              the version\n"
           "\n"
           "Short options combine as in other tools: -qj4 is -q -j 4.\n"
           "  --                         ends the options; every later argument is a URL\n"
           "                             or DEST (\"URL -- host.name/x\" saves under that)\n"
           "\n"
           "Exit status: 0 all completed, 1 failed, 2 usage, 3 network, 4 HTTP status,\n"
           "5 protocol, 6 disk, 7 local file, 8 checksum, 23 standard output could not\n"
           "be written, 130 interrupted (the first failed download in input order\n"
           "decides).\n";
}

// Gives two lines: the program's version, then the text libcurl returns about itself.
// curl_version() asks the library that is loaded at run time, so with a shared libcurl the second
// line can change without a new build of zavri-get.
std::string version_text()
{
    // The first piece has to be a std::string, as + cannot join two plain C strings; every later
    // piece is then appended to it from left to right.
    return std::string("zavri-get ") + APP_VERSION + "\n" + curl_version() + "\n";
}

} // namespace zavri::cli
