/*
 * Turns length-prefixed frames into JSON objects and back. Reading goes from header to length
 * check to body to decode_native_body, which checks the nesting before it parses; writing builds
 * the whole frame first and only then touches the stream. A refused body is still consumed, so the
 * next read starts at a header.
 */
#include "core/native_messaging.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <istream>
#include <ostream>

namespace zavri {

std::uint32_t native_frame_length(std::string_view header)
{
    // memcpy copes with an unaligned header, and the min keeps a header shorter than four bytes
    // from being read past its end; bytes not supplied stay zero.
    std::uint32_t length = 0;
    std::memcpy(&length, header.data(), std::min(header.size(), sizeof length));
    return length;
}

namespace {

// The deepest nesting of arrays and objects in JSON text, strings skipped. The
// parser itself would take any depth, but every later walk over the value
// (dump, copy, compare) recurses: a body nested deeper than a message needs is
// refused before it is parsed.
std::size_t nesting_depth(std::string_view body)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (in_string) {
            // An escape hides the character after it, so the quote in \" does not end the string
            // and expose brackets in the text.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // For {"a":[1]} depth goes 1, 2, 1, 0 and the result is 2. A stray closing bracket at
            // depth 0 is passed over, since the unsigned depth would wrap; the parser rejects such
            // text later.
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

} // namespace

NativeMessage decode_native_body(std::string_view body)
{
    NativeMessage result;
    if (nesting_depth(body) > MAX_NATIVE_DEPTH) {
        result.status = NativeMessage::Status::Malformed;
        result.error = "malformed message: nested more than " + std::to_string(MAX_NATIVE_DEPTH) + " levels deep";
        return result;
    }
    // The parser checks UTF-8 inside strings; bytes outside them are JSON
    // syntax errors anyway.
    nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(body, nullptr, false);
    // With exceptions turned off, a syntax error comes back as a discarded value; an empty body
    // ends up here too.
    if (parsed.is_discarded()) {
        result.status = NativeMessage::Status::Malformed;
        result.error = "malformed message: not JSON in UTF-8";
        return result;
    }
    if (!parsed.is_object()) {
        result.status = NativeMessage::Status::Malformed;
        result.error = "malformed message: not a JSON object";
        return result;
    }
    result.status = NativeMessage::Status::Ok;
    result.message = std::move(parsed);
    return result;
}

namespace {

// Reads exactly size bytes into out (or discards them when out is null).
// False when the input ends first.
bool read_exactly(std::istream& in, std::size_t size, std::string* out)
{
    // Skipping a body needs no more than this buffer, however large the announced length.
    std::array<char, std::size_t{64} * 1024> chunk{};
    while (size > 0) {
        const std::size_t want = std::min(size, chunk.size());
        in.read(chunk.data(), static_cast<std::streamsize>(want));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (out)
            out->append(chunk.data(), got);
        if (got != want)
            return false;
        size -= got;
    }
    return true;
}

} // namespace

NativeMessage read_native_message(std::istream& in, std::uint32_t limit)
{
    NativeMessage result;
    std::array<char, 4> header{};
    in.read(header.data(), header.size());
    const auto got = in.gcount();
    // No byte at all means that the input ended between frames; one to three bytes are a broken
    // header.
    if (got == 0) {
        result.status = NativeMessage::Status::End;
        return result;
    }
    if (got != static_cast<std::streamsize>(header.size())) {
        result.status = NativeMessage::Status::Truncated;
        return result;
    }
    const std::uint32_t length = native_frame_length({header.data(), header.size()});
    if (length > limit) {
        if (!read_exactly(in, length, nullptr)) {
            result.status = NativeMessage::Status::Truncated;
            return result;
        }
        result.status = NativeMessage::Status::TooLarge;
        result.error = "message too large: " + std::to_string(length) + " bytes (at most "
            + std::to_string(limit) + ")";
        return result;
    }
    std::string body;
    // The length has passed the limit check, so a header cannot make this reserve more than limit
    // asks for.
    body.reserve(length);
    if (!read_exactly(in, length, &body)) {
        result.status = NativeMessage::Status::Truncated;
        return result;
    }
    return decode_native_body(body);
}

std::optional<std::string> encode_native_message(const nlohmann::ordered_json& message, std::uint32_t limit)
{
    const std::string body = message.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    if (body.size() > limit)
        return std::nullopt;
    // The cast loses nothing, as the size is at most limit, itself 32 bits wide. The limit counts
    // the body alone: {"ok":true} is 11 bytes and makes a frame of 15.
    const auto length = static_cast<std::uint32_t>(body.size());
    std::string frame(sizeof length, '\0');
    std::memcpy(frame.data(), &length, sizeof length);
    frame += body;
    return frame;
}

bool write_native_message(std::ostream& out, const nlohmann::ordered_json& message)
{
    const std::optional<std::string> frame = encode_native_message(message);
    // Nothing has been written yet, so a message that is too large leaves the stream untouched.
    if (!frame)
        return false;
    out.write(frame->data(), static_cast<std::streamsize>(frame->size()));
    out.flush();
    return static_cast<bool>(out);
}

nlohmann::ordered_json native_error_answer(const std::string& text)
{
    return {{"ok", false}, {"error", text}};
}

} // namespace zavri
