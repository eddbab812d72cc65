#pragma once
// Shared pieces of the fault suite: a sandbox (temporary HOME and download
// folder) for zavri-get runs, and checks that partial data on disk is a sound
// prefix of what the server serves. One test thread uses a sandbox.

#include "cli/exit_codes.h"
#include "core/ControlFile.h"
#include "core/DownloadEngine.h"
#include "core/RangeSet.h"
#include "support/GeneratedContent.h"
#include "support/Process.h"
#include "support/Sha256.h"
#include "support/TempDir.h"
#include "support/TestServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace zavri::test {

using namespace zavri::cli; // zavri-get's exit statuses

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Files of a directory tree by relative path, with their sizes.
inline std::map<std::string, std::uintmax_t> tree(const fs::path& root)
{
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    if (!fs::exists(root, ec))
        return out;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto rel = fs::relative(it->path(), root, ec).string();
        out[rel] = it->is_regular_file(ec) ? it->file_size(ec) : static_cast<std::uintmax_t>(-1);
    }
    return out;
}

inline std::string read_all(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string sha_of(const fs::path& p)
{
    std::error_code ec;
    if (!fs::is_regular_file(p, ec))
        return "<no file>";
    return Sha256::of_file(p);
}

struct Sandbox {
    TempDir home{"zavri-fault-home"};
    TempDir downloads{"zavri-fault-dl"};

    fs::path parts_dir() const { return home.path() / ".zavri" / "parts"; }
    // The parts directory zavri-get (download id 0) uses for url and dest.
    fs::path parts_root(const std::string& url, const std::string& dest) const
    {
        return parts_dir() / DownloadEngine::parts_dir_name(0, url, dest);
    }
    std::map<std::string, std::string> env() const { return {{"HOME", home.str()}}; }

    std::unique_ptr<Process> start(std::vector<std::string> args, Process::Limits limits = {}) const
    {
        return std::make_unique<Process>(ZAVRI_GET_EXE, std::move(args), env(), std::string(), limits);
    }
    // Runs to the end; a run that hangs is killed and reported as exit -1.
    Process::Result run(std::vector<std::string> args, std::chrono::milliseconds timeout = 120s,
                        Process::Limits limits = {}) const
    {
        Process p(ZAVRI_GET_EXE, std::move(args), env(), std::string(), limits);
        return result_of(p, timeout);
    }
    // The same in another working folder.
    Process::Result run_in(const fs::path& dir, std::vector<std::string> args) const
    {
        Process p(ZAVRI_GET_EXE, std::move(args), env(), dir.string());
        return result_of(p, 120s);
    }
    // Waits for p to end (killing it after timeout: exit -1) and takes its output.
    static Process::Result result_of(Process& p, std::chrono::milliseconds timeout)
    {
        Process::Result r;
        if (auto code = p.wait(timeout)) {
            r.exit_code = *code;
        } else {
            p.send_signal(SIGKILL);
            p.wait();
        }
        r.out = p.out();
        r.err = p.err();
        return r;
    }
};

// A process's output as lines, without their line breaks.
inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline std::string describe(const Process::Result& r)
{
    return "exit " + std::to_string(r.exit_code) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// The ranges that the download's control file says are on disk, clipped to
// the partial file's length: what a rerun for a file of `size` bytes may
// trust. Empty without either file, or when the partial file is too long.
inline RangeSet claimed_ranges(const fs::path& parts_root, const fs::path& dest, std::int64_t size)
{
    fs::path part = dest;
    part += ".zavri.part";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(part, ec)))
        return {};
    const auto record = ControlFile::read(parts_root / ControlFile::NAME);
    const auto length = static_cast<std::int64_t>(fs::file_size(part, ec));
    if (!record || record->total != size || length > size)
        return {};
    RangeSet r = record->ranges;
    r.clip(length);
    return r;
}

// The partial data of one download is sound: every byte its control file
// claims holds the resource's byte at that place, and no file of the earlier
// layout (segment files, merge file) was written.
inline void expect_partial_data_sound(const fs::path& parts_root, const fs::path& dest, std::int64_t size,
                                      std::uint64_t seed)
{
    fs::path part = dest;
    part += ".zavri.part";
    std::error_code ec;
    if (fs::is_regular_file(fs::symlink_status(part, ec))) {
        const auto record = ControlFile::read(parts_root / ControlFile::NAME);
        const std::int64_t length = static_cast<std::int64_t>(fs::file_size(part, ec));
        if (record) {
            EXPECT_EQ(record->total, size);
            std::ifstream in(part, std::ios::binary);
            for (const auto& [s, e] : record->ranges.ranges()) {
                EXPECT_LE(e, length) << "the record claims bytes beyond the end of " << part;
                const std::int64_t n = std::min(e, length) - s;
                if (n <= 0)
                    continue;
                std::string data(static_cast<std::size_t>(n), '\0');
                in.seekg(s);
                in.read(data.data(), n);
                EXPECT_TRUE(data == GeneratedContent::bytes(seed, s, static_cast<std::size_t>(n)))
                    << part << " holds other bytes than the resource in [" << s << ", " << e << ")";
            }
        }
    }
    fs::path merging = dest;
    merging += ".zavri.merging";
    EXPECT_FALSE(fs::exists(merging, ec));
    for (const auto& [name, n] : tree(parts_root))
        EXPECT_TRUE(name == ControlFile::NAME || name == std::string(ControlFile::NAME) + ".tmp") << name;
}

// Requests for path other than the probe, by their Range header ("" for none).
inline std::vector<std::string> transfer_ranges(const TestServer& server, const std::string& path)
{
    std::vector<std::string> out;
    for (const auto& r : server.requests(path))
        if (!r.is_probe())
            out.push_back(r.header("Range"));
    return out;
}

inline std::int64_t size_or_zero(const fs::path& p)
{
    std::error_code ec;
    const auto n = fs::is_regular_file(p, ec) ? fs::file_size(p, ec) : 0;
    return ec ? 0 : static_cast<std::int64_t>(n);
}

// The bytes a rerun must fetch, given what lies on disk now. One connection
// resumes only the run of bytes from the start.
inline RangeSet missing_ranges(const fs::path& root, const fs::path& dest, std::int64_t size, int connections)
{
    RangeSet have = claimed_ranges(root, dest, size);
    if (connections == 1) {
        const std::int64_t prefix = have.prefix();
        have.clear();
        have.add(0, prefix);
    }
    RangeSet missing;
    for (const auto& [s, e] : have.missing(size))
        missing.add(s, e);
    return missing;
}

// A Range header as [start, end) of a file of `size` bytes; "" is all of it.
inline RangeSet::Range range_of_header(const std::string& r, std::int64_t size)
{
    if (r.empty())
        return {0, size};
    const auto eq = r.find('='), dash = r.find('-');
    const std::int64_t start = std::stoll(r.substr(eq + 1, dash - eq - 1));
    const std::string last = r.substr(dash + 1);
    return {start, last.empty() ? size : std::stoll(last) + 1};
}

// The transfer requests asked for exactly the missing bytes: none of them for
// a byte that was on disk, and every missing byte by at least one.
inline void expect_asked_exactly(const std::vector<std::string>& asked, const RangeSet& missing, std::int64_t size)
{
    RangeSet all;
    for (const auto& r : asked) {
        const auto [s, e] = range_of_header(r, size);
        EXPECT_EQ(missing.covered(s, e), e - s) << r << " asks for bytes that were on disk";
        all.add(s, e);
    }
    EXPECT_EQ(all, missing) << "the requests did not cover what was missing";
}

inline std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace zavri::test
