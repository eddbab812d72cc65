/*
 * Holds the application's colours and two icon helpers. apply_theme installs a style, a palette
 * and the sheet DARK_QSS for the whole program; the other sheets are meant for single widgets,
 * where they win over the application's sheet whenever both set the same property. Some are bare
 * declarations, which apply to the widget they are set on and to its children, and others use
 * selectors to separate states such as :hover and :checked. The icon helpers share one function
 * that centres an icon on a transparent canvas.
 */
#include "ui/theme.h"

#include "ui/ThemeStyle.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QPixmap>

namespace zavri {

// Order matters: where two rules of equal specificity set one property the
// later wins, which is how dialogs get their own background over the main
// window's. The third block comes last so that its state rules (:disabled)
// and sub-controls win over the broader rules above.
const char* const DARK_QSS = R"QSS(QMainWindow, QDialog { background: #0f172a; color: #e5e7eb; }
QWidget { color: #e5e7eb; font-family: "Segoe UI"; font-size: 10pt; }
QFrame#Sidebar { background: #111827; border-right: 1px solid #263244; }
QLabel#Brand { font-size: 20pt; font-weight: 700; color: #ffffff; }
QLabel#Subtitle { color: #94a3b8; }
QPushButton { background: #1f2937; border: 1px solid #334155; padding: 8px 12px; border-radius: 7px; }
QPushButton:hover { background: #273449; }
QPushButton#Primary { background: #2563eb; border: 1px solid #3b82f6; font-weight: 600; }
QPushButton#Primary:hover { background: #1d4ed8; }
QPushButton#Danger { background: #7f1d1d; border: 1px solid #991b1b; }
QLineEdit, QComboBox, QSpinBox { background: #111827; border: 1px solid #334155; padding: 8px; border-radius: 6px; }
QComboBox QAbstractItemView { background-color: #ffffff; color: #111827; selection-background-color: #2563eb; selection-color: #ffffff; border: 1px solid #64748b; outline: 0; }
QComboBox QAbstractItemView::item { min-height: 30px; padding: 5px 10px; color: #111827; background-color: #ffffff; }
QComboBox QAbstractItemView::item:selected { color: #ffffff; background-color: #2563eb; }
QTableWidget { background: #0b1220; alternate-background-color: #101a2c; gridline-color: #253046; border: 1px solid #263244; border-radius: 8px; }
QHeaderView::section { background: #172033; color: #cbd5e1; padding: 8px; border: 0; border-bottom: 1px solid #334155; font-weight: 600; }
QProgressBar { background: #172033; border: 0; border-radius: 5px; height: 10px; text-align: center; }
QProgressBar::chunk { background: #1d4ed8; border-radius: 5px; }
QStatusBar { background: #111827; color: #94a3b8; }
QToolTip { background: #111827; color: #fff; border: 1px solid #334155; }

QDialog { background: #0b1220; color: #f8fafc; }
QDialog QLabel, QDialog QCheckBox, QDialog QRadioButton, QDialog QGroupBox { color: #f8fafc; background: transparent; }
QDialog QLineEdit, QDialog QDateTimeEdit, QDialog QSpinBox, QDialog QTextEdit, QDialog QComboBox { background: #111c2e; color: #f8fafc; border: 1px solid #64748b; border-radius: 6px; padding: 7px; }
QDialog QTabWidget::pane { background: #0f172a; border: 1px solid #334155; }
QDialog QTabBar::tab { background: #172033; color: #e2e8f0; padding: 9px 14px; border: 1px solid #334155; }
QDialog QTabBar::tab:selected { background: #2563eb; color: #ffffff; }
QDialog QPushButton { background: #1e293b; color: #ffffff; border: 1px solid #64748b; border-radius: 6px; padding: 8px 14px; }
QMenu { background: #111827; color: #f8fafc; border: 1px solid #64748b; padding: 5px; }
QMenu::item { background: #111827; color: #f8fafc; padding: 8px 28px 8px 12px; }
QMenu::item:selected { background: #2563eb; color: #ffffff; }
QMenu::item:disabled { color: #64748b; }
QMenu::separator { height: 1px; background: #475569; margin: 5px 8px; }
QCalendarWidget QWidget { background: #111827; color: #f8fafc; }
QCalendarWidget QAbstractItemView { background: #0f172a; color: #f8fafc; selection-background-color: #2563eb; selection-color: #ffffff; }

QListView, QTreeView { background: #111827; color: #f8fafc; alternate-background-color: #172033; selection-background-color: #2563eb; selection-color: #ffffff; }
QCheckBox:disabled, QRadioButton:disabled, QLabel:disabled, QGroupBox:disabled { color: #7b8794; }
QLineEdit:disabled, QComboBox:disabled, QAbstractSpinBox:disabled { color: #7b8794; border-color: #334155; }
QPushButton:disabled { color: #7b8794; border-color: #334155; }
QComboBox::drop-down, QDateTimeEdit::drop-down { subcontrol-origin: border; subcontrol-position: center right; width: 24px; border: 0; background: transparent; }
QComboBox::down-arrow, QAbstractSpinBox::down-arrow { image: url(:/zavri/images/arrow-down.png); width: 10px; height: 6px; }
QComboBox::down-arrow:disabled, QAbstractSpinBox::down-arrow:disabled { image: url(:/zavri/images/arrow-down-disabled.png); }
QAbstractSpinBox::up-arrow { image: url(:/zavri/images/arrow-up.png); width: 10px; height: 6px; }
QAbstractSpinBox::up-arrow:disabled { image: url(:/zavri/images/arrow-up-disabled.png); }
QAbstractSpinBox::up-button, QAbstractSpinBox::down-button { subcontrol-origin: border; width: 22px; border: 0; border-left: 1px solid #475569; background: #1e293b; }
QAbstractSpinBox::up-button { subcontrol-position: top right; border-top-right-radius: 6px; }
QAbstractSpinBox::down-button { subcontrol-position: bottom right; border-bottom-right-radius: 6px; }
QAbstractSpinBox::up-button:hover, QAbstractSpinBox::down-button:hover { background: #273449; }
QLineEdit:focus, QComboBox:focus, QAbstractSpinBox:focus, QPushButton:focus, QToolButton:focus, QAbstractItemView:focus { border: 2px solid #7dd3fc; }
)QSS";

// Supplies colours for painting that reads palette roles and not the style sheet. Each role listed
// is first set alike for the three colour groups, then three text roles are overridden for
// Disabled. That override has to stay after the calls to both, which would otherwise overwrite it.
QPalette dark_palette()
{
    QPalette p;
    // Writes three groups despite its name. Active and Inactive get the same colour, so a window
    // keeps its look when it loses the focus.
    const auto both = [&p](QPalette::ColorRole role, const QColor& colour) {
        p.setColor(QPalette::Active, role, colour);
        p.setColor(QPalette::Inactive, role, colour);
        p.setColor(QPalette::Disabled, role, colour);
    };
    // The same #0b1220 that DARK_QSS gives dialogs, so a surface painted from the palette blends
    // in with one painted from the sheet.
    both(QPalette::Window, QColor(0x0b, 0x12, 0x20));
    both(QPalette::WindowText, QColor(0xf8, 0xfa, 0xfc));
    // Base and AlternateBase repeat the row colours of the sheet's QListView and QTreeView rule,
    // #111827 and #172033. Change them together.
    both(QPalette::Base, QColor(0x11, 0x18, 0x27));
    both(QPalette::AlternateBase, QColor(0x17, 0x20, 0x33));
    both(QPalette::Text, QColor(0xf8, 0xfa, 0xfc));
    both(QPalette::Button, QColor(0x1e, 0x29, 0x3b));
    both(QPalette::ButtonText, QColor(0xf8, 0xfa, 0xfc));
    both(QPalette::BrightText, QColor(0xff, 0xff, 0xff));
    // Equals the sheet's selection-background-color, #2563eb.
    both(QPalette::Highlight, QColor(0x25, 0x63, 0xeb));
    both(QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
    both(QPalette::ToolTipBase, QColor(0x11, 0x18, 0x27));
    both(QPalette::ToolTipText, QColor(0xff, 0xff, 0xff));
    // Dimmer than Text, so a hint in an empty field is not taken for a typed value.
    both(QPalette::PlaceholderText, QColor(0x94, 0xa3, 0xb8));
    both(QPalette::Link, QColor(0x60, 0xa5, 0xfa));
    // These five run from lighter to darker. Styles draw bevels and frames with them, so keep the
    // order when changing a shade.
    both(QPalette::Light, QColor(0x47, 0x55, 0x69));
    both(QPalette::Midlight, QColor(0x33, 0x41, 0x55));
    both(QPalette::Mid, QColor(0x27, 0x34, 0x49));
    both(QPalette::Dark, QColor(0x0b, 0x12, 0x20));
    both(QPalette::Shadow, QColor(0x00, 0x00, 0x00));
    // Disabled text stays legible but is plainly not live.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor(0x7b, 0x87, 0x94));
    return p;
}

// Wraps the style currently in use, so the QApplication must exist. The name is read while the old
// style is still alive: setStyle takes ownership of the new one and deletes the one it replaces.
void apply_theme(QApplication& app)
{
    // Style and palette first: the style sheet is polished on top of them.
    QApplication::setStyle(new ThemeStyle(QApplication::style()->name()));
    QApplication::setPalette(dark_palette());
    // The sheet's arrow images are Qt resource paths (":/zavri/images/..."), so they show only if
    // those resources are built into the program.
    app.setStyleSheet(QString::fromUtf8(DARK_QSS));
}

// Checked is shown by the fill alone, as no tick image is set. A hovered, checked box matches two
// rules of equal weight, so :checked must stay after :hover to decide the border. The rule for
// :checked:disabled names two states and therefore outweighs the single-state ones.
const char* const CHECKBOX_QSS =
    "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #94a3b8; border-radius: 3px;"
    " background: #111c2e; }"
    "QCheckBox::indicator:hover { border-color: #cbd5e1; }"
    "QCheckBox::indicator:checked { background: #2563eb; border-color: #93c5fd; }"
    "QCheckBox:disabled { color: #7b8794; }"
    "QCheckBox::indicator:disabled { background: #1e293b; border-color: #475569; }"
    "QCheckBox::indicator:checked:disabled { background: #3b4a63; border-color: #64748b; }";

// ---- Splash -----------------------------------------------------------------

const char* const SPLASH_QSS =
    "QWidget#SplashRoot { background: #171f2b; border: 1px solid #3687b8; border-radius: 14px; }\n"
    "QLabel { color: #f8fafc; background: transparent; }";
// Set on the label itself, so its #ffffff wins over the #f8fafc that SPLASH_QSS gives the splash's
// labels.
const char* const SPLASH_TITLE_QSS = "font-size:28pt;font-weight:800;color:#ffffff;";
const char* const SPLASH_SUBTITLE_QSS = "font-size:11pt;color:#c8d4df;";
const char* const SPLASH_VERSION_QSS = "font-size:9pt;color:#7db8df;";
// Only a background: the splash fixes this label's height at 1 pixel, so the fill is the line.
const char* const SPLASH_SEPARATOR_QSS = "background:#344455;";
const char* const SPLASH_STATUS_QSS = "font-size:11pt;font-weight:700;color:#ffffff;";
// The chunk's radius is the bar's 9 less its 1 pixel border, so the filled part follows the inner
// edge.
const char* const SPLASH_BAR_QSS =
    "QProgressBar { background: #0f1721; border: 1px solid #4b6072; border-radius: 9px; color: white; "
    "text-align: center; font-weight: 700; }\n"
    "QProgressBar::chunk { background: #1d9be0; border-radius: 8px; }";
const char* const SPLASH_FOOTER_QSS = "font-size:8.5pt;color:#91a4b5;";

// ---- Main window frame -------------------------------------------------------

const char* const CENTRAL_QSS = "background:#222b35;";
// Scoped to the frame itself: a sheet without a selector would also draw the
// right border on every label inside the sidebar. The labels keep the frame's
// background (the central widget's sheet would otherwise reach them).
const char* const SIDEBAR_QSS =
    ".QFrame { background:#132b3c;border-right:1px solid #315063; }\n"
    "QLabel { background:#132b3c; }";
const char* const PRODUCT_LABEL_QSS = "color:#eef4f7;font-size:8.5pt;line-height:120%;";
// The active filter is the checked button.
const char* const FILTER_BUTTON_QSS =
    "QPushButton { background: #1e2931; color: #f5f5f5; border: 1px solid #745f3b; border-radius: 5px; "
    "font-size: 8.5pt; }\n"
    "QPushButton:hover { background: #273640; border-color: #a28550; }\n"
    "QPushButton:checked { background: #3a3222; border: 2px solid #c9a45c; font-weight: 700; }\n"
    "QPushButton:focus { border: 2px solid #7dd3fc; }";
// The categories: a compact list under the filters, the chosen one marked
// like the chosen filter, its count in a lighter tone at the right.
const char* const CATEGORY_HEADING_QSS = "color:#b9c7d0;font-size:8pt;font-weight:700;";
// The transparent border reserves the pixel that the hover and checked borders colour, so those
// borders do not push the text aside. :checked follows :hover, so the chosen category keeps its
// marking under the pointer; :focus comes last and replaces only the border, leaving the checked
// background visible.
const char* const CATEGORY_BUTTON_QSS =
    "QPushButton { background: transparent; color: #f5f5f5; border: 1px solid transparent; border-radius: 4px; "
    "font-size: 8.5pt; text-align: left; padding: 0px 8px; }\n"
    "QPushButton:hover { background: #273640; border-color: #a28550; }\n"
    "QPushButton:checked { background: #3a3222; border: 1px solid #c9a45c; font-weight: 700; }\n"
    "QPushButton:focus { border: 2px solid #7dd3fc; }";
// The background is cleared explicitly, because SIDEBAR_QSS gives labels inside the sidebar a
// solid #132b3c, which would cover the button's hover and checked fills.
const char* const CATEGORY_COUNT_QSS = "background: transparent; color: #b9c7d0; font-size: 8pt;";
// A border set here also beats the application sheet's :focus rule, so the focus border has to be
// repeated. The other sheets that restyle a focusable control's border do the same, with the same
// #7dd3fc; change the colour in all of them together.
const char* const SEARCH_QSS =
    "QLineEdit { background: #1b232b; color: #f0f2f4; border: 1px solid #39617a; border-radius: 4px; "
    "padding: 4px 6px; font-size: 9pt; }\n"
    "QLineEdit:focus { border: 2px solid #7dd3fc; }";
const char* const VERSION_LABEL_QSS = "color:#f0f0f0;font-size:8pt;";
const char* const AD_PANEL_QSS = "background:#10161d;border:1px solid #745f3b;border-radius:8px;";
// Without a selector this background also reaches child widgets, except where their own sheet sets
// another.
const char* const PANEL_QSS = "background:#252d36;";
const char* const TITLE_QSS = "font-size:19pt;font-weight:700;color:#e8e0cf;";
// :disabled comes last and sets background, text and border again, so it wins over the equally
// weighted rules above it.
const char* const TOOL_BUTTON_QSS =
    "QToolButton { background: #202832; color: #f4f4f4; border: 1px solid #238ac0; border-radius: 4px; "
    "font-size: 8pt; }\n"
    "QToolButton:hover { background: #293641; border-color: #43baf5; }\n"
    "QToolButton:focus { border: 2px solid #7dd3fc; }\n"
    "QToolButton:disabled { background: #1c232b; color: #77828c; border-color: #2c4657; }";
// Differs from TOOL_BUTTON_QSS only in the resting background and text colour; the hover, focus
// and disabled rules are the same and should be changed in step.
const char* const TOOL_BUTTON_ACCENT_QSS =
    "QToolButton { background: #1f2931; color: #fff; border: 1px solid #238ac0; border-radius: 4px; "
    "font-size: 8pt; }\n"
    "QToolButton:hover { background: #293641; border-color: #43baf5; }\n"
    "QToolButton:focus { border: 2px solid #7dd3fc; }\n"
    "QToolButton:disabled { background: #1c232b; color: #77828c; border-color: #2c4657; }";
const char* const SUMMARY_QSS = "color:#d6d6d6;font-size:8pt;";
const char* const CLOCK_QSS = "color:#f0f0f0;font-size:8pt;";
const char* const CONNECTED_QSS = "color:#65d56f;font-size:8pt;";
// Same size as CONNECTED_QSS, so a label switched between the two changes colour but not height.
const char* const WARNING_FOOTER_QSS = "color:#fbbf24;font-size:8pt;";
// The small padding replaces the 8px 12px that DARK_QSS gives push buttons, which would make these
// much taller.
const char* const FOOTER_BUTTON_QSS =
    "QPushButton { background: #202832; color: #f4f4f4; border: 1px solid #238ac0; border-radius: 3px; "
    "font-size: 8pt; padding: 1px 8px; }\n"
    "QPushButton:hover { background: #293641; border-color: #43baf5; }\n"
    "QPushButton:focus { border: 2px solid #7dd3fc; }";

// ---- Download table -------------------------------------------------------------

const char* const TABLE_QSS =
    "QTableView { background: #252d36; color: #f0f2f4; gridline-color: #404c55; border: 1px solid #7b6743; "
    "border-radius: 4px; selection-background-color: #195e85; selection-color: white; }\n"
    "QTableView:focus { border: 2px solid #7dd3fc; }\n"
    "QHeaderView::section { background: #20262d; color: #f6f6f6; padding: 5px; border: 0; "
    "border-right: 1px solid #39444d; border-bottom: 1px solid #7b6743; font-size: 8.5pt; }";

// ---- Dialogs ------------------------------------------------------------------

const char* const ADD_COMBO_QSS =
    "QComboBox { background-color: #111827; color: #f8fafc; border: 1px solid #334155;"
    " border-radius: 6px; padding: 8px; }"
    "QComboBox:focus { border: 2px solid #7dd3fc; }"
    "QComboBox QAbstractItemView { background-color: #ffffff; color: #111827;"
    " selection-background-color: #2563eb; selection-color: #ffffff;"
    " border: 1px solid #64748b; outline: 0; }"
    "QComboBox QAbstractItemView::item { min-height: 30px; color: #111827; background-color: #ffffff; }"
    "QComboBox QAbstractItemView::item:selected { color: #ffffff; background-color: #2563eb; }";
const char* const ADD_TIP_QSS = "color:#94a3b8";
const char* const ADD_DETECT_QSS = "color:#38bdf8";
// The same amber as WARNING_FOOTER_QSS, but with no font size, so the text keeps the size it
// inherits.
const char* const WARNING_TEXT_QSS = "color:#fbbf24";
// Sets no colour, so the name keeps the one it gets from the sheets above it.
const char* const DETAILS_NAME_QSS = "font-size:16pt;font-weight:700";

// ---- Icons ----------------------------------------------------------------------

namespace {

// Returns a pixmap of exactly the given size with the icon in its middle. QIcon::pixmap may return
// less than was asked for but does not enlarge, so a 24 by 24 icon in a 32 by 32 canvas is drawn
// at (4, 4) with a clear margin around it.
QPixmap centred(const QIcon& icon, QSize size)
{
    const QPixmap source = icon.pixmap(size);
    QPixmap out(size);
    // A new QPixmap holds undefined pixels. Clearing it gives the margin an alpha of 0, which
    // tinted_icon relies on to leave the margin uncoloured.
    out.fill(Qt::transparent);
    QPainter p(&out);
    // Measured in logical units, as on a high-density screen the pixmap may hold more pixels than
    // its nominal size: 64 pixels at a ratio of 2 count as 32. Raw pixels would put the icon off
    // centre.
    const QSize s = source.deviceIndependentSize().toSize();
    p.drawPixmap((size.width() - s.width()) / 2, (size.height() - s.height()) / 2, source);
    return out;
}

} // namespace

// Recolours an icon to a single colour while keeping its shape. The icon's own colours are lost
// and only its transparency survives, so it suits one-colour symbols and not pictures.
QIcon tinted_icon(const QIcon& icon, const QColor& colour, QSize size)
{
    QPixmap out = centred(icon, size);
    QPainter p(&out);
    // SourceIn paints the new colour weighted by the alpha already there: clear pixels stay clear,
    // and a half-transparent edge pixel stays half transparent, which keeps outlines smooth. The
    // mode must be set before the fill, or the whole rectangle would turn solid.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(out.rect(), colour);
    // Ends painting before the pixmap is copied into the icon.
    p.end();
    return QIcon(out);
}

// Keeps the icon's colours and only pads it to the given size, so that icons of different natural
// sizes take up equal room and line up.
QIcon fitted_icon(const QIcon& icon, QSize size)
{
    return QIcon(centred(icon, size));
}

} // namespace zavri
