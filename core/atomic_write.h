#pragma once
// Writing a small file in one step: the one way ZAVRI replaces its records,
// its log-in entry and the files it hands to browsers. Stateless; any thread
// (two writers of one path must use distinct temporary suffixes).

#include <filesystem>
#include <string>
#include <string_view>

namespace zavri {

struct AtomicWrite {
    // Permission bits of the new file, before the process's umask (POSIX).
    int mode = 0600;
    // Appended to path for the temporary file the text is written to first.
    std::string temp_suffix = ".tmp";
    // After the rename, the folder is synced too, so that the new name itself
    // survives a power loss (the text always does: it is synced before the rename).
    bool sync_folder = false;
};

// Writes text to path's temporary name, syncs it, then renames it over path:
// at any moment path holds the old text or the new, never a part. Whatever
// stands at the temporary name (a left-over, a planted link) is removed first
// and the file is created new, so no link is ever written through; a link at
// path is replaced by the rename, not followed. Throws std::system_error
// naming the file that failed; the temporary file is gone then.
void write_file_atomically(const std::filesystem::path& path, std::string_view text, const AtomicWrite& how = {});

} // namespace zavri
