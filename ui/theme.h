#pragma once
// The application's one style sheet, set once at start-up. Constant text; any
// thread may read it.

namespace zavri {

extern const char* const DARK_QSS;

// The dark theme gives an unticked check box no visible frame; check boxes that
// opt into something (deleting data, a preference) carry this sheet of their own.
extern const char* const CHECKBOX_QSS;

} // namespace zavri
