/*
 * Turns engine events into single-line JSON objects. Each event starts from the same two leading
 * fields, adds its own and goes through one dump function, so that field order and the handling of
 * odd bytes are the same for all of them. A failure takes its kind and status from exit_codes,
 * which keeps the output in step with the program's exit status.
 */
#include "cli/json_events.h"

#include "cli/exit_codes.h"
#include "core/url_display.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace zavri::cli {

namespace {

using Json = nlohmann::ordered_json;

// ordered_json keeps fields in the order they are added, so "event" and "download" come first in
// each line.
Json head(const char* event, int download)
{
    Json j;
    j["event"] = event;
    j["download"] = download;
    return j;
}

// An absent value is written as null, so the field itself is there in every "probed" line.
Json optional_text(const std::optional<std::string>& text)
{
    return text ? Json(*text) : Json(nullptr);
}

std::string dump(const Json& j, bool ascii_only)
{
    // Indent -1 puts everything on one line, and a newline inside a string is escaped. With the
    // library's default handler, text that is not valid UTF-8 would throw here.
    return j.dump(-1, ' ', ascii_only, Json::error_handler_t::replace);
}

} // namespace

std::string JsonEvents::probed(int download, const std::string& url, const ProbeResult& probe) const
{
    Json j = head("probed", download);
    j["url"] = url_for_display(url);
    j["final_url"] = url_for_display(probe.final_url);
    j["filename"] = probe.filename;
    // A negative size is written as 0.
    j["total_size"] = std::max<std::int64_t>(probe.total_size, 0);
    j["supports_ranges"] = probe.supports_ranges;
    j["etag"] = optional_text(probe.etag);
    j["last_modified"] = optional_text(probe.last_modified);
    j["content_type"] = optional_text(probe.content_type);
    return dump(j, ascii_only);
}

std::string JsonEvents::path(int download, const std::string& path) const
{
    Json j = head("path", download);
    j["path"] = path;
    return dump(j, ascii_only);
}

std::string JsonEvents::status(int download, const std::string& text) const
{
    Json j = head("status", download);
    j["text"] = text;
    return dump(j, ascii_only);
}

std::string JsonEvents::progress(int download, std::int64_t downloaded, std::int64_t total, double speed,
                                 double eta) const
{
    Json j = head("progress", download);
    j["downloaded"] = downloaded;
    j["total"] = total;
    // The library writes a NaN or infinite number as null, which can concern speed and eta.
    j["speed"] = speed;
    j["eta"] = eta;
    return dump(j, ascii_only);
}

std::string JsonEvents::segment(int download, int index, std::int64_t done, std::int64_t expected) const
{
    Json j = head("segment", download);
    j["index"] = index;
    j["done"] = done;
    j["expected"] = expected;
    return dump(j, ascii_only);
}

std::string JsonEvents::completed(int download, const std::string& path, double seconds) const
{
    Json j = head("completed", download);
    j["path"] = path;
    j["seconds"] = seconds;
    return dump(j, ascii_only);
}

std::string JsonEvents::failed(int download, const std::string& message, std::optional<ErrorKind> kind) const
{
    Json j = head("failed", download);
    j["message"] = message;
    j["kind"] = kind_name(kind);
    // An HTTP status failure gives "http_status" and 4; no kind gives "unknown" and 1.
    j["exit_code"] = exit_code_for(kind);
    return dump(j, ascii_only);
}

std::string JsonEvents::cancelled(int download) const
{
    return dump(head("cancelled", download), ascii_only);
}

} // namespace zavri::cli
