#pragma once
// Texts made safe for a terminal. Pure functions; any thread.

#include <string>
#include <string_view>

namespace zavri::cli {

// The text with every byte or character that could steer a terminal or
// reorder what it shows written out visibly: C0 controls and DEL as "\xHH",
// C1 controls and the bidirectional controls (U+061C, U+200E, U+200F,
// U+202A..U+202E, U+2066..U+2069) as "\u{HHHH}", bytes that are not UTF-8 as
// "\xHH". Everything else passes unchanged (backslashes too: they
// are Windows' path separator). Names on disk are never changed; only what is shown.
std::string terminal_safe(std::string_view text);

} // namespace zavri::cli
