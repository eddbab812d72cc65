#pragma once
// Writing a small file in one step. Stateless; any thread.

#include <filesystem>
#include <string>

namespace zavri {

// Writes text to a new file beside path and renames it over path, creating the
// folder first. A link planted at path is replaced, never written through.
// Returns the error's text, or an empty text when done.
std::string replace_file_contents(const std::filesystem::path& path, const std::string& text);

} // namespace zavri
