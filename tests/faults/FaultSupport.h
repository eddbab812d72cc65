#pragma once
// Shared pieces of the fault suite: a sandbox (temporary HOME and download
// folder) for zavri-get runs, and checks that partial data on disk is a sound
// prefix of what the server serves. One test thread uses a sandbox.

#include "core/DownloadEngine.h"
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
#include <string>
#include <vector>

namespace zavri::test {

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

inline std::string describe(const Process::Result& r)
{
    return "exit " + std::to_string(r.exit_code) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// Every partial file of one download holds exactly the bytes of the resource
// at its place: the single-connection temporary file a prefix of the whole,
// each segment file a prefix of its segment. The merge file, when present, is
// a prefix of the whole as well.
inline void expect_partial_data_sound(const fs::path& parts_root, const fs::path& dest, std::int64_t size,
                                      std::uint64_t seed)
{
    const auto prefix_ok = [&](const fs::path& file, std::int64_t offset, std::int64_t limit) {
        std::error_code ec;
        if (!fs::is_regular_file(file, ec))
            return;
        const std::string data = read_all(file);
        EXPECT_LE(static_cast<std::int64_t>(data.size()), limit) << file;
        const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(data.size()), limit);
        EXPECT_TRUE(data.compare(0, static_cast<std::size_t>(n), GeneratedContent::bytes(seed, offset, static_cast<std::size_t>(n))) == 0)
            << file << " holds other bytes than the resource";
    };
    fs::path part = dest;
    part += ".zavri.part";
    prefix_ok(part, 0, size);
    fs::path merging = dest;
    merging += ".zavri.merging";
    prefix_ok(merging, 0, size);
    for (const Segment& s : DownloadEngine::plan_segments(size)) {
        char name[32];
        std::snprintf(name, sizeof name, "segment_%03d.part", s.index);
        prefix_ok(parts_root / name, s.start, s.end - s.start + 1);
    }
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

// The transfer requests a rerun must make, given what lies on disk now.
inline std::vector<std::string> missing_ranges(const fs::path& root, const fs::path& dest, std::int64_t size, int connections)
{
    std::vector<std::string> out;
    if (connections == 1) {
        fs::path part = dest;
        part += ".zavri.part";
        const auto have = size_or_zero(part);
        out.push_back(have > 0 ? "bytes=" + std::to_string(have) + "-" : "");
        return out;
    }
    for (const Segment& s : DownloadEngine::plan_segments(size)) {
        char name[32];
        std::snprintf(name, sizeof name, "segment_%03d.part", s.index);
        const std::int64_t expected = s.end - s.start + 1;
        std::int64_t have = size_or_zero(root / name);
        if (have > expected)
            have = 0;
        if (have < expected)
            out.push_back("bytes=" + std::to_string(s.start + have) + "-" + std::to_string(s.end));
    }
    return out;
}

// Bytes that the ranges of missing_ranges() ask for ("" is the whole size).
inline std::int64_t bytes_asked(const std::vector<std::string>& ranges, std::int64_t size)
{
    std::int64_t sum = 0;
    for (const auto& r : ranges) {
        if (r.empty()) {
            sum += size;
            continue;
        }
        const auto eq = r.find('='), dash = r.find('-');
        const std::int64_t start = std::stoll(r.substr(eq + 1, dash - eq - 1));
        const std::string last = r.substr(dash + 1);
        sum += (last.empty() ? size - 1 : std::stoll(last)) - start + 1;
    }
    return sum;
}

inline std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

} // namespace zavri::test
