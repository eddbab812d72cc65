#pragma once
// The table of recognised file extensions. Constant data and pure functions;
// any thread.

#include <array>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zavri {

extern const std::vector<std::string> RECOGNIZED_EXTENSIONS; // upper case, sorted
extern const std::set<std::string> AUDIO;
extern const std::set<std::string> VIDEO;
extern const std::set<std::string> ARCHIVE;
extern const std::set<std::string> PROGRAM;
extern const std::set<std::string> DOCUMENT;
// Every name category_for gives: the five categories in alphabetical order,
// then "Other" for the rest.
extern const std::array<std::string_view, 6> CATEGORY_NAMES;

std::string extension_of(std::string_view name);
bool is_recognized(std::string_view name);
std::string category_for(std::string_view name);
std::string save_dialog_filter();

} // namespace zavri
