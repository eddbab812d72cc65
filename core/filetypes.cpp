/*
 * Sorts file names into categories by their extension and builds the save dialog's filter from the
 * same list. extension_of cuts out the extension in upper case, the form in which the tables are
 * written, and is_recognized and category_for look it up there. Numbered parts of split archives
 * stand in no table, so both lookups and the filter treat them separately.
 */
#include "core/filetypes.h"

#include "core/text.h"

#include <algorithm>

namespace zavri {

// Sorted by character code, which is also the order of the patterns in the
// save dialog's filter.
const std::vector<std::string> RECOGNIZED_EXTENSIONS = {
    "3GP", "7Z",  "AAC",  "ACE",  "AIF", "APK", "ARJ",  "ASF",  "AVI", "BIN", "BZ2",
    "EXE", "GZ",  "GZIP", "IMG",  "ISO", "LZH", "M4A",  "M4V",  "MKV", "MOV", "MP3",
    "MP4", "MPA", "MPE",  "MPEG", "MPG", "MSI", "MSU",  "OGG",  "OGV", "PDF", "PLJ",
    "PPS", "PPT", "QT",   "RA",   "RAR", "RM",  "RMVB", "SEA",  "SIT", "SITX", "TAR",
    "TIF", "TIFF", "WAV", "WMA",  "WMV", "Z",   "ZIP",
};

// This set and the four after it divide RECOGNIZED_EXTENSIONS between them, with each entry in
// exactly one. An extension added to that list alone would be recognised, yet category_for would
// answer "Other".
const std::set<std::string> AUDIO = {"AAC", "AIF", "M4A", "MP3", "MPA", "OGG", "RA", "WAV", "WMA"};
const std::set<std::string> VIDEO = {"3GP", "ASF", "AVI", "M4V", "MKV", "MOV", "MP4", "MPE",
                                     "MPEG", "MPG", "OGV", "QT", "RM", "RMVB", "WMV"};
const std::set<std::string> ARCHIVE = {"7Z",  "ACE", "ARJ", "BZ2", "GZ",   "GZIP", "LZH",
                                       "RAR", "SEA", "SIT", "SITX", "TAR", "Z",    "ZIP"};
const std::set<std::string> PROGRAM = {"APK", "BIN", "EXE", "IMG", "ISO", "MSI", "MSU"};
const std::set<std::string> DOCUMENT = {"PDF", "PLJ", "PPS", "PPT", "TIF", "TIFF"};

const std::array<std::string_view, 6> CATEGORY_NAMES = {"Compressed", "Documents", "Music",
                                                         "Programs",   "Video",     "Other"};

namespace {

// Parts of split archives (.r00, .r01, ..., .r19, ...): "R[01].*" over the
// upper-cased extension.
bool is_split_archive(const std::string& ext)
{
    // R00 and R19 match, R20 does not, and RAR fails on its second character.
    return ext.size() >= 2 && ext[0] == 'R' && (ext[1] == '0' || ext[1] == '1');
}

} // namespace

// "a/..Setup.tar.GZ" loses the folder, then the leading dots, and the last dot of "Setup.tar.GZ"
// gives "GZ". A name that ends in a dot gives an empty text, the same as a name without an
// extension.
std::string extension_of(std::string_view name)
{
#ifdef _WIN32
    const auto sep = name.find_last_of("/\\");
#else
    const auto sep = name.find_last_of('/');
#endif
    std::string_view component = sep == std::string_view::npos ? name : name.substr(sep + 1);
    // A leading dot marks a hidden file, not an extension: ".iso" has none.
    const auto first = component.find_first_not_of('.');
    if (first == std::string_view::npos)
        return {};
    component.remove_prefix(first);
    const auto dot = component.rfind('.');
    if (dot == std::string_view::npos)
        return {};
    std::string ext(component.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), ascii_upper);
    return ext;
}

bool is_recognized(std::string_view name)
{
    const std::string ext = extension_of(name);
    if (ext.empty())
        return false;
    // binary_search relies on the list being sorted; an entry out of order could make it miss
    // extensions that are there.
    return std::binary_search(RECOGNIZED_EXTENSIONS.begin(), RECOGNIZED_EXTENSIONS.end(), ext)
        || is_split_archive(ext);
}

std::string category_for(std::string_view name)
{
    const std::string ext = extension_of(name);
    if (ext.empty())
        return "Other";
    if (AUDIO.count(ext))
        return "Music";
    if (VIDEO.count(ext))
        return "Video";
    if (ARCHIVE.count(ext) || is_split_archive(ext))
        return "Compressed";
    if (PROGRAM.count(ext))
        return "Programs";
    if (DOCUMENT.count(ext))
        return "Documents";
    return "Other";
}

// Gives "*.3gp *.7z ... *.zip *.r0* *.r1*" inside the brackets. Two semicolons separate one filter
// from the next in Qt's file dialogs.
std::string save_dialog_filter()
{
    std::string patterns;
    for (const auto& ext : RECOGNIZED_EXTENSIONS) {
        patterns += "*.";
        for (char c : ext)
            patterns += ascii_lower(c);
        patterns += ' ';
    }
    patterns += "*.r0* *.r1*";
    return "ZAVRI recognized files (" + patterns + ");;All files (*.*)";
}

} // namespace zavri
