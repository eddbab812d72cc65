#pragma once
// The browser's native-messaging framing: a 4-byte length in the machine's own
// byte order, then that many bytes of UTF-8 JSON. The same framing carries the
// native host's messages to the window over the local socket. Stateless; any
// thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace zavri {

// The largest message either side reads or writes (1 MiB).
inline constexpr std::uint32_t MAX_NATIVE_MESSAGE = 1024 * 1024;
// The deepest nesting of arrays and objects a message may have; a hand-off
// needs two levels.
inline constexpr std::size_t MAX_NATIVE_DEPTH = 16;

// The implicit noexcept move goes through nlohmann's noexcept move
// constructor, which only asserts its invariants.
struct NativeMessage { // NOLINT(bugprone-exception-escape)
    enum class Status {
        Ok,        // `message` holds a JSON object
        End,       // the input ended cleanly before a new frame
        Truncated, // the input ended inside a frame
        TooLarge,  // the announced length exceeds the limit; the body was skipped
        Malformed, // the body is not a JSON object in UTF-8; it was consumed
    };
    Status status = Status::End;
    nlohmann::ordered_json message;
    std::string error; // for TooLarge and Malformed: what to tell the sender
};

// The length announced by a 4-byte header.
std::uint32_t native_frame_length(std::string_view header);

// A frame's body as a message: Ok with the object, or Malformed with the reason
// (also for a body nested deeper than MAX_NATIVE_DEPTH).
NativeMessage decode_native_body(std::string_view body);

// Reads one frame. A body longer than limit is read past in small pieces (never
// held whole), so the stream stays in step for the next frame.
NativeMessage read_native_message(std::istream& in, std::uint32_t limit = MAX_NATIVE_MESSAGE);

// Header and body of a message; nothing when the text would exceed limit.
// Invalid UTF-8 inside strings is replaced, never thrown on.
std::optional<std::string> encode_native_message(const nlohmann::ordered_json& message,
                                                 std::uint32_t limit = MAX_NATIVE_MESSAGE);

// Writes one frame and flushes; false when the message is too large or the
// stream failed.
bool write_native_message(std::ostream& out, const nlohmann::ordered_json& message);

// The answer sent for anything that cannot be handled: {"ok":false,"error":text}.
nlohmann::ordered_json native_error_answer(const std::string& text);

} // namespace zavri
