#pragma once
// Writing a small file in one step. Stateless; any thread.

#include <filesystem>
#include <string>

namespace zavri {

// write_file_atomically with a temporary name of its own, creating the folder
// first. Returns the error's text, or an empty text when done.
std::string replace_file_contents(const std::filesystem::path& path, const std::string& text);

} // namespace zavri
