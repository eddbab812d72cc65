/*
 * Holds a set of ids in memory and mirrors it to a JSON array. The file is read once, at
 * construction; later changes rewrite it whole, and lookups use memory alone.
 */
#include "core/HandoffMarks.h"

#include "core/replace_file.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace zavri {

HandoffMarks::HandoffMarks(std::filesystem::path file) : file_(std::move(file))
{
    std::ifstream in(file_, std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // With exceptions off, malformed or empty text yields a discarded value, which is no array.
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (!parsed.is_array())
        return;
    for (const auto& v : parsed)
        if (v.is_number_integer())
            ids_.insert(v.get<std::int64_t>());
}

void HandoffMarks::add(std::int64_t id)
{
    std::lock_guard lock(mutex_);
    if (ids_.insert(id).second)
        _save();
}

void HandoffMarks::erase(std::int64_t id)
{
    std::lock_guard lock(mutex_);
    if (ids_.erase(id) != 0)
        _save();
}

bool HandoffMarks::contains(std::int64_t id) const
{
    std::lock_guard lock(mutex_);
    return ids_.count(id) != 0;
}

// Callers must hold mutex_, so writes follow the order of changes.
void HandoffMarks::_save() const
{
    (void)replace_file_contents(file_, nlohmann::json(ids_).dump() + "\n");
}

} // namespace zavri
