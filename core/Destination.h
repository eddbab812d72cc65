#pragma once
// Which file a download writes to, given the destination as given (a folder
// or a file path), the server's file name, what already stands on disk and the
// policy for an existing file; also the free names ("NAME (1).EXT") that the
// window proposes and the server's date a finished file takes. Stateless
// functions over the file system; any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace zavri {

// What happens to a file that already stands at the destination.
enum class ExistingFilePolicy {
    // A path the user typed is replaced; a name the user did not type (the
    // server's, one proposed for them, one an earlier run chose) never
    // replaces a file: the download takes the first free "NAME (n).EXT".
    // Either way a file with the server's size and date is already downloaded.
    Default,
    NoClobber, // an existing file is kept and nothing is fetched
    Overwrite, // an existing file is replaced, even under the server's name
};

struct DestinationQuery {
    std::filesystem::path destination; // a folder, or a file path
    // For a file path: the user typed it. False: it was chosen for the user
    // (a name proposed by the window, or by an earlier run of this download).
    bool typed = true;
    std::string server_name;           // the probe's file name, made safe
    std::int64_t total_size = 0;       // 0: unknown
    std::optional<std::string> last_modified;
    ExistingFilePolicy policy = ExistingFilePolicy::Default;
    // Takes a candidate that does not exist yet for this download; false when
    // its partial data belongs to another download. Empty: every one is free.
    std::function<bool(const std::filesystem::path&)> claim{};
};

struct DestinationChoice {
    enum class Action {
        Fetch,             // download into path
        AlreadyDownloaded, // path holds the server's file: nothing to fetch
        Kept,              // path exists and the policy keeps it: nothing to fetch
    };
    std::filesystem::path path;
    Action action = Action::Fetch;
    // A line for the user when the path is not the one given or nothing is
    // fetched; empty otherwise.
    std::string status;
};

class Destination {
public:
    // Throws DownloadError(LocalFile) for a destination that must not be
    // written: a device, FIFO or socket (or a link to one), a link under a name
    // the user did not type, a server name that cannot be used.
    static DestinationChoice choose(const DestinationQuery& query);

    // "NAME (n).EXT": the number goes before the last suffix, and before a
    // compression suffix together with the short one in front of it, as
    // browsers do ("a (1).tar.gz"). n = 0 gives the name unchanged.
    static std::string numbered(const std::string& name, int n);

    // The first of NAME, NAME (1), ... in folder where neither a file (of any
    // kind, links included) nor partial data stands. What the window proposes.
    static std::filesystem::path free_path(const std::filesystem::path& folder, const std::string& name);

    // A regular file (not a link) of total_size bytes; never with an unknown
    // size.
    static bool complete_file(const std::filesystem::path& path, std::int64_t total_size);

    // A complete_file whose modification time
    // is the server's Last-Modified, to the second. Never with an unknown size
    // or date.
    static bool already_downloaded(const std::filesystem::path& path, std::int64_t total_size,
                                   const std::optional<std::string>& last_modified);

    // Gives the file (never a link's target) the server's Last-Modified as its
    // modification time; a date that cannot be read, or a failure, changes
    // nothing.
    static void set_modified_time(const std::filesystem::path& path, const std::optional<std::string>& last_modified);

    // An HTTP date (IMF-fixdate, RFC 850 or asctime form) as seconds since
    // 1970 UTC; nothing for any other text.
    static std::optional<std::int64_t> parse_http_date(const std::string& text);
};

} // namespace zavri
