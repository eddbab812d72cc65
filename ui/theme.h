#pragma once
// The whole look of the application: the application-wide style sheet and
// palette, and the sheets and colours set on single widgets, so the dark theme
// reads in this one unit. Constant texts any thread may read; apply_theme,
// dark_palette and tinted_icon run on the GUI thread.

#include <QColor>
#include <QIcon>
#include <QPalette>
#include <QSize>

class QApplication;

namespace zavri {

// The application's style sheet: the theme's two blocks of rules, then a third
// block that keeps every view, dialog and control readable and honest
// (disabled looks disabled, spin boxes and combo boxes show their arrows).
extern const char* const DARK_QSS;

// Dark colours for what the style sheet does not reach: the views, buttons and
// frames inside Qt's own dialogs (file dialog, message boxes, calendar).
QPalette dark_palette();

// Sets DARK_QSS as the application's style sheet and the dark palette.
void apply_theme(QApplication& app);

// The dark theme gives an unticked check box no visible frame; check boxes that
// opt into something (deleting data, a preference) carry this sheet of their own.
extern const char* const CHECKBOX_QSS;

// ---- Splash -----------------------------------------------------------------
extern const char* const SPLASH_QSS;
extern const char* const SPLASH_TITLE_QSS;
extern const char* const SPLASH_SUBTITLE_QSS;
extern const char* const SPLASH_VERSION_QSS;
extern const char* const SPLASH_SEPARATOR_QSS;
extern const char* const SPLASH_STATUS_QSS;
extern const char* const SPLASH_BAR_QSS;
extern const char* const SPLASH_FOOTER_QSS;

// ---- Main window frame -------------------------------------------------------
extern const char* const CENTRAL_QSS;
extern const char* const SIDEBAR_QSS;
extern const char* const PRODUCT_LABEL_QSS;
extern const char* const FILTER_BUTTON_QSS;
extern const char* const CATEGORY_HEADING_QSS;
extern const char* const CATEGORY_BUTTON_QSS;
extern const char* const CATEGORY_COUNT_QSS;
extern const char* const SEARCH_QSS;
extern const char* const VERSION_LABEL_QSS;
extern const char* const AD_PANEL_QSS;
extern const char* const PANEL_QSS;
extern const char* const TITLE_QSS;
extern const char* const TOOL_BUTTON_QSS;
extern const char* const TOOL_BUTTON_ACCENT_QSS;
extern const char* const SUMMARY_QSS;
extern const char* const CLOCK_QSS;
extern const char* const CONNECTED_QSS;
extern const char* const WARNING_FOOTER_QSS; // the connection indicator offline or local only
extern const char* const FOOTER_BUTTON_QSS; // a small command in the footer row

// The toolbar's icons are drawn in one size so that every caption sits on the
// same line; the media icons are tinted to the accented buttons' text colour.
inline constexpr QSize TOOL_ICON_SIZE{23, 23};
inline const QColor TOOL_ICON_TINT{0xff, 0xff, 0xff};

// ---- Download table -------------------------------------------------------------
extern const char* const TABLE_QSS;
// The progress bars painted in the download table's rows.
inline const QColor ROW_BAR_GROOVE{0x26, 0x34, 0x41};
inline const QColor ROW_BAR_CHUNK{0x1b, 0x74, 0xa6}; // white text on it: 5.1:1
inline const QColor ROW_BAR_TEXT{0xff, 0xff, 0xff};
inline constexpr int ROW_BAR_RADIUS = 3;
inline constexpr double ROW_BAR_FONT_PT = 8.0;

// ---- Dialogs ------------------------------------------------------------------
extern const char* const ADD_COMBO_QSS;
extern const char* const ADD_TIP_QSS;
extern const char* const ADD_DETECT_QSS;
// What stands in the way, in a dialog: another file at a new address.
extern const char* const WARNING_TEXT_QSS;
extern const char* const DETAILS_NAME_QSS;
// The calendar pop-up's row of weekday names: the table headers' colours.
inline const QColor CALENDAR_HEADER_BACKGROUND{0x17, 0x20, 0x33};
inline const QColor CALENDAR_HEADER_TEXT{0xcb, 0xd5, 0xe1};

// The icon's shapes (its alpha) filled with one colour, drawn at size.
QIcon tinted_icon(const QIcon& icon, const QColor& colour, QSize size);
// The icon drawn centred on a transparent square of size, so that icons of
// different natural sizes take the same room.
QIcon fitted_icon(const QIcon& icon, QSize size);

} // namespace zavri
