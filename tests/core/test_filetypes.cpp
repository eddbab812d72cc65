/*
 * Checks how a file name is turned into an extension, a recognized flag and a category, and that
 * the tables behind those answers agree with one another. One list of names drives the three
 * lookups together, so each row fixes all three results for the same input. A second test walks
 * the sorted extension table and shows that the five category sets divide it without overlap. The
 * last one compares the complete filter text of the save dialog.
 */
#include "core/filetypes.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace zavri;

namespace {

struct NameCase {
    const char* name;
    const char* extension;
    bool recognized;
    const char* category;
};

// Extensions come back in upper case and are taken from the last path component alone, so
// "dir.zip/file" has none. Leading dots don't start an extension: ".iso" gives nothing, while
// "..hidden.zip" gives ZIP. R0 and R1 match as prefixes, which lets R19 and R0ABC through but not
// R2 or AR0. In each row "Other" goes together with not being recognized.
const NameCase NAME_CASES[] = {
    {"Movie.Mp4", "MP4", true, "Video"},
    {"backup.tar.gz", "GZ", true, "Compressed"},
    {"archive.7z", "7Z", true, "Compressed"},
    {"bundle.TGZ", "TGZ", false, "Other"},
    {"disk.r00", "R00", true, "Compressed"},
    {"disk.R19", "R19", true, "Compressed"},
    {"disk.r1", "R1", true, "Compressed"},
    {"disk.R0", "R0", true, "Compressed"},
    {"disk.r0abc", "R0ABC", true, "Compressed"},
    {"disk.r2", "R2", false, "Other"},
    {"disk.r", "R", false, "Other"},
    {"disk.ar0", "AR0", false, "Other"},
    {".iso", "", false, "Other"},
    {"..iso", "", false, "Other"},
    {"...", "", false, "Other"},
    {"..hidden.zip", "ZIP", true, "Compressed"},
    {"name.", "", false, "Other"},
    {"README", "", false, "Other"},
    {"", "", false, "Other"},
    {"scan.tif", "TIF", true, "Documents"},
    {"scan.TIFF", "TIFF", true, "Documents"},
    {"slides.pps", "PPS", true, "Documents"},
    {"image.iso", "ISO", true, "Programs"},
    {"firmware.bin", "BIN", true, "Programs"},
    {"setup.exe", "EXE", true, "Programs"},
    {"song.ra", "RA", true, "Music"},
    {"track.MP3", "MP3", true, "Music"},
    {"clip.rm", "RM", true, "Video"},
    {"clip.rmvb", "RMVB", true, "Video"},
    {"photo.jpg", "JPG", false, "Other"},
    {"dir.zip/file", "", false, "Other"},
    {"/home/u/dl.d/setup.MSI", "MSI", true, "Programs"},
    {"https://host.test/a.b/file.pdf", "PDF", true, "Documents"},
#ifdef _WIN32
    {"C:\\dl.d\\file", "", false, "Other"},
    {"C:\\dl\\file.wav", "WAV", true, "Music"},
#else
    {"dl.d\\file", "D\\FILE", false, "Other"}, // a backslash is an ordinary character here
#endif
};

TEST(FileTypes, NamesGiveExtensionRecognitionAndCategory)
{
    for (const auto& c : NAME_CASES) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extension_of(c.name), c.extension);
        EXPECT_EQ(is_recognized(c.name), c.recognized);
        EXPECT_EQ(category_for(c.name), c.category);
    }
}

TEST(FileTypes, CategorySetsSplitTheSortedTable)
{
    EXPECT_EQ(RECOGNIZED_EXTENSIONS.size(), 51u);
    EXPECT_TRUE(std::is_sorted(RECOGNIZED_EXTENSIONS.begin(), RECOGNIZED_EXTENSIONS.end()));
    // Together with the loop below, which finds each entry in exactly one set, the equal totals
    // mean that a new extension must be added both to the table and to one category.
    EXPECT_EQ(AUDIO.size() + VIDEO.size() + ARCHIVE.size() + PROGRAM.size() + DOCUMENT.size(),
              51u);
    for (const auto& ext : RECOGNIZED_EXTENSIONS) {
        SCOPED_TRACE(ext);
        // Each count is 0 or 1, so the sum is the number of categories claiming the extension.
        const int in = static_cast<int>(AUDIO.count(ext) + VIDEO.count(ext) + ARCHIVE.count(ext)
                                        + PROGRAM.count(ext) + DOCUMENT.count(ext));
        EXPECT_EQ(in, 1);
        EXPECT_TRUE(is_recognized("f." + ext));
        EXPECT_NE(category_for("f." + ext), "Other");
        EXPECT_NE(std::find(CATEGORY_NAMES.begin(), CATEGORY_NAMES.end(), category_for("f." + ext)),
                  CATEGORY_NAMES.end());
    }
    EXPECT_EQ(CATEGORY_NAMES.back(), "Other");
}

TEST(FileTypes, SaveDialogFilter)
{
    // The 51 table entries appear in lower case and in table order, followed by *.r0* and *.r1*,
    // the patterns for the prefix rule that the table itself doesn't list.
    EXPECT_EQ(save_dialog_filter(),
              "ZAVRI recognized files (*.3gp *.7z *.aac *.ace *.aif *.apk *.arj *.asf *.avi *.bin "
              "*.bz2 *.exe *.gz *.gzip *.img *.iso *.lzh *.m4a *.m4v *.mkv *.mov *.mp3 *.mp4 "
              "*.mpa *.mpe *.mpeg *.mpg *.msi *.msu *.ogg *.ogv *.pdf *.plj *.pps *.ppt *.qt *.ra "
              "*.rar *.rm *.rmvb *.sea *.sit *.sitx *.tar *.tif *.tiff *.wav *.wma *.wmv *.z "
              "*.zip *.r0* *.r1*);;All files (*.*)");
}

} // namespace
