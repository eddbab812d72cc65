#include "ui/theme.h"

namespace zavri {

// Order matters: where two rules of equal specificity set one property the
// later wins, which is how dialogs get their own background over the main
// window's.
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
QProgressBar::chunk { background: #3b82f6; border-radius: 5px; }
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
)QSS";

const char* const CHECKBOX_QSS =
    "QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid #94a3b8; border-radius: 3px;"
    " background: #111c2e; }"
    "QCheckBox::indicator:hover { border-color: #cbd5e1; }"
    "QCheckBox::indicator:checked { background: #2563eb; border-color: #93c5fd; }";

} // namespace zavri
