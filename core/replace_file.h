#pragma once
// Writing a small file in one step. Stateless; any thread.

#include <filesystem>
#include <string>

namespace zavri {

// write_file_atomically with a temporary name of its own, creating the folder
// first. mode: permission bits before the umask (0666: a file others, such as
// a browser, read; 0600 for anything that holds secrets). Returns the error's
// text, or an empty text when done.
std::string replace_file_contents(const std::filesystem::path& path, const std::string& text, int mode = 0666);

} // namespace zavri
