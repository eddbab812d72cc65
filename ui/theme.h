#pragma once
// The application's one style sheet, set once at start-up. Constant text; any
// thread may read it.

namespace zavri {

extern const char* const DARK_QSS;

} // namespace zavri
