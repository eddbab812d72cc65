#pragma once
// The one top-level window: frame, download table and the commands on it.
// GUI thread only: construction, every slot, command, timer and event handler;
// the controller's signals reach the slots queued from engine threads.

#include "core/Autostart.h"
#include "core/BrowserHandoff.h"
#include "core/Database.h"
#include "core/DownloadController.h"
#include "core/NetworkOptions.h"
#include "core/Preferences.h"
#include "core/ProbeResult.h"
#include "core/SpeedMeter.h"
#include "core/config.h"
#include "ui/AddDownloadDialog.h"
#include "ui/DownloadFilterProxy.h"
#include "ui/DownloadTableModel.h"

#include <nlohmann/json.hpp>

#include <QDateTime>
#include <QMainWindow>
#include <QPointer>
#include <QPoint>
#include <QString>
#include <QStringList>
#include <QStyle>

#include <array>
#include <cstdint>
#include <functional>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

class QCloseEvent;
class QDragEnterEvent;
class QDropEvent;
class QHBoxLayout;
class QLabel;
class QLayout;
class QLineEdit;
class QMenu;
class QPushButton;
class QResizeEvent;
class QTableView;
class QTimer;
class QToolButton;
class QVBoxLayout;

namespace zavri {

class AddDownloadDialog;
class ClickableAdLabel;
class ClipboardWatcher;
class DesktopNotifier;
class HandoffReply;
class HandoffServer;
class TrayIcon;
class DetailsDialog;
struct DownloadRecord;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    static constexpr int COL_NAME = DownloadTableModel::COL_NAME;
    static constexpr int COL_SIZE = DownloadTableModel::COL_SIZE;
    static constexpr int COL_PROGRESS = DownloadTableModel::COL_PROGRESS;
    static constexpr int COL_SPEED = DownloadTableModel::COL_SPEED;
    static constexpr int COL_TIME = DownloadTableModel::COL_TIME;
    static constexpr int COL_THREADS = DownloadTableModel::COL_THREADS;
    static constexpr int COL_DATE = DownloadTableModel::COL_DATE;
    static constexpr int COL_STATUS = DownloadTableModel::COL_STATUS;
    static constexpr int COLUMNS_SHOWN = DownloadTableModel::COLUMNS;
    // How long a close waits for the engines past their transfer and for the
    // history to store their outcome.
    static constexpr std::chrono::milliseconds CLOSE_DEADLINE{5000};
    // The promotional panel's least height, in a window too short for 235.
    static constexpr int AD_MIN_HEIGHT = 110;

    // paths.DB_PATH holds the history, paths.PARTS_DIR the engines' segment
    // files, paths.SETTINGS_PATH the preferences; network goes to every engine
    // and to the Add dialog's probe. Throws DatabaseError when the history
    // cannot be opened or created.
    // tray: whether the desktop has a system tray (tests pass it; offscreen
    // has none).
    explicit MainWindow(const AppPaths& paths, NetworkOptions network = {}, QWidget* parent = nullptr,
                        bool tray = system_tray_available());
    static bool system_tray_available();
    ~MainWindow() override;

    // Public: the commands' helpers and the dialogs read these parts, tests drive them.
    const AppPaths paths;
    const NetworkOptions network;
    DownloadController c;

    // download id -> row of `model`; rebuilt whole after a sort, so hashed
    std::unordered_map<std::int64_t, int> rows;
    std::map<std::int64_t, DetailsDialog*> details;   // download id -> newest details dialog

    // The download table: a view of `model` through `proxy`, which leaves out
    // the rows the last filter click hid.
    QTableView* table = nullptr;
    DownloadTableModel* model = nullptr;
    DownloadFilterProxy* proxy = nullptr;
    QPushButton* fa = nullptr;  // "All Downloads"
    QPushButton* fac = nullptr; // "Active"
    QPushButton* fc = nullptr;  // "Completed"
    QPushButton* ff = nullptr;  // "Failed"
    // The categories of the file-type table, in CATEGORY_NAMES' order, each
    // with its count of rows; at most one checked, none for every category.
    std::array<QPushButton*, DownloadTableModel::CATEGORIES - 1> categories{};
    QLineEdit* find = nullptr;  // the search box: file name or URL, as typed
    ClickableAdLabel* ad = nullptr;
    QStringList ads;            // the four promotional images, in rotation order
    int ad_index = 0;
    QLabel* summary = nullptr;
    QLabel* clock = nullptr;
    QLabel* connected = nullptr;
    // The icon in the system tray; null without a tray.
    TrayIcon* tray = nullptr;
    // Ends the program once Quit has paused and recorded everything. Public:
    // tests, which must not end their event loop, put a function of their own.
    std::function<void()> quit_app;
    QLabel* queue_label = nullptr;        // footer: how many wait, and whether the queue is stopped
    QPushButton* queue_toggle = nullptr;  // footer: "Stop queue" / "Start queue"
    QPushButton* speed_toggle = nullptr;  // footer: the limit over all downloads, on or off
    QTimer* scheduler = nullptr;   // 1000 ms, check_schedules
    QTimer* ad_timer = nullptr;    // 7000 ms, rotate_ad
    QTimer* clock_timer = nullptr; // 1000 ms, footer clock
    HandoffServer* browser = nullptr; // the browser host's socket; listens once listen_for_browser ran
    QString browser_error;            // why the socket could not be opened; empty while it listens
    QLabel* browser_state = nullptr;  // footer: shown only while the socket could not be opened
    // When a browser's extension last reached the window, by its family
    // ("chromium", "firefox"), since the window started.
    std::map<QString, QDateTime> browser_seen;

    // Opens the browser host's socket for this data folder (MainWindowBrowser.cpp).
    // The caller holds the data folder's instance lock. False with the reason
    // when it cannot be opened (also shown in the footer and the Settings
    // dialog); the window works on without browser hand-offs.
    bool listen_for_browser(QString* error = nullptr);
    // Closes the socket and removes it, its private folder and its record.
    void close_browser();
    // The answer to one message from the browser host: "ping" tells the
    // version and whether integration is on; "download" is accepted (and the
    // Add dialog opens once the answer is out) or refused with a reason.
    // later: where the final answer goes once the user decided.
    nlohmann::ordered_json browser_request(const nlohmann::ordered_json& request, HandoffReply* later = nullptr);

    // The preferences as the settings file held them at construction or at the
    // last Save of the settings dialog (MainWindowPreferences.cpp).
    Preferences prefs;
    DesktopNotifier* notifier = nullptr;  // on while prefs.notifications
    ClipboardWatcher* clipboard = nullptr; // on while prefs.clipboard_monitor
    const Autostart autostart;            // this executable, from the home's autostart folder
    // Reads the settings file and puts each preference to work: proxy and
    // per-host cap for downloads started from now on, notifications, clipboard.
    void apply_preferences();

    // Appends the row of a record at the bottom of the table.
    void addrow(const DownloadRecord& r);
    // The text a download's cell shows (the progress column: the bar's text);
    // empty when the id has no row.
    QString row_text(std::int64_t id, int column) const;
    // Whether the download's row is shown (not hidden by the last filter click).
    bool row_shown(std::int64_t id) const;
    // The download's bar value, 0 to 1000; -1 without a row.
    int bar_value(std::int64_t id) const;
    // Makes the download's row current and selected and scrolls to it; a
    // download without a shown row clears the selection.
    void select_download(std::int64_t id);
    // The download id of the row the user sees selected, if any.
    std::optional<std::int64_t> did() const;
    // The ids of every row the user sees selected, top to bottom as shown.
    std::vector<std::int64_t> selected_ids() const;
    // The same rows as rows of `model`.
    std::vector<int> selected_rows() const;
    // Selects the shown rows of these downloads (and no other), with current
    // as the current row when it is among them, else the first of them.
    void select_downloads(const std::vector<std::int64_t>& ids, std::optional<std::int64_t> current = {});

public Q_SLOTS:
    // Download table (MainWindowTable.cpp); ids without a row change no cell.
    void probed(std::int64_t id, const zavri::ProbeResult& probe);
    void path(std::int64_t id, const QString& new_path);
    void progress(std::int64_t id, qint64 done, qint64 total, double speed, double eta);
    void status(std::int64_t id, const QString& text);
    void completed(std::int64_t id, const QString& final_path, double seconds);
    void failed(std::int64_t id, zavri::ErrorKind kind, const QString& message);
    void stopped(std::int64_t id);
    void remove_row(std::int64_t id);
    void remove_rows(const std::vector<std::int64_t>& ids); // in one step for the view
    void rebuild();
    void filter(const QString& mode); // "all", "active", "completed" or "failed"
    void category(int index);         // into CATEGORY_NAMES; -1 for every category
    void search(const QString& text); // in file names and URLs, any letter case
    void sort(int column, Qt::SortOrder order); // -1: the list's own order

    // Promotional panel (MainWindow.cpp).
    void set_ad_image();
    void rotate_ad();

    // Commands (MainWindowCommands.cpp), each on the selected download.
    void add();
    // The Add dialog filled in with a URL (a copied link).
    void add_url(const QString& url);
    // The Add dialog filled in from a browser hand-off; on acceptance the
    // download is recorded and started with the browser's request headers.
    // reply, when given, receives "accepted" once ZAVRI holds the download (its
    // first bytes on disk, or a row that waits), else "declined"; the dialog
    // closes as cancelled when the host stops waiting.
    void add_from_browser(const zavri::BrowserHandoff& handoff, const QPointer<HandoffReply>& reply = {});
    // Pause, Resume, Stop and Remove act on every selected row they apply to.
    void act(const QString& what); // "pause" or "resume"
    void pause_all();  // every running or waiting download of the list
    void resume_all(); // every paused, stopped or failed download of the list
    void stop();
    void remove();
    void remove_id(std::int64_t id, bool delete_data = false);
    void remove_ids(const std::vector<std::int64_t>& ids, bool delete_data = false);
    // Takes the "Completed" downloads off the list and the history (asks
    // first); their files stay.
    void clear_completed();
    // The selected downloads' URLs as stored, one per line, to the clipboard.
    void copy_link();
    void redownload();
    void open();
    void folder();
    void properties(std::int64_t id);
    void help();
    void menu(const QPoint& pos); // viewport coordinates of the table
    void detail();                // any arguments of the sender are ignored
    void schedule();
    void check_schedules();
    void settings();
    // Moving a download to a new URL (MainWindowLinks.cpp): the dialog that
    // probes it and resumes or starts again from zero.
    void change_address(std::int64_t id);
    // Several links at once (MainWindowLinks.cpp): text read one link a line
    // opens the batch Add dialog; its downloads go into one folder and start
    // at once or join the queue.
    void add_links(const QString& text);

    // The queue (MainWindowQueue.cpp): the selected waiting download started
    // over the limit, or moved one place (negative: towards the front).
    void start_now();
    void move_queued(int step);
    void toggle_queue(); // "Start queue" / "Stop queue"
    // The footer's queue line and each waiting row's place, from the history.
    void show_queue();

    // The tray (MainWindowTray.cpp): the window back from the tray, and Quit,
    // which pauses and records every download as closing does without a tray.
    void show_from_tray();
    void quit();
    // Speed limits (MainWindowSpeed.cpp): the footer's toggle turns the limit
    // over all downloads on or off, saved in the settings file at once; a
    // download's own limit in KiB per second (0: none), stored and applied.
    void toggle_speed_limit();
    void set_download_speed_limit(std::int64_t id, int kib_per_sec);

protected:
    void closeEvent(QCloseEvent* event) override;   // MainWindowCommands.cpp
    void resizeEvent(QResizeEvent* event) override; // MainWindow.cpp
    // The table's resizes, for the columns' widths (MainWindowTable.cpp).
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Links, text or files of links dropped on the window (MainWindowLinks.cpp).
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    // A toolbar button running slot on a click; accent is "", "pause", "resume" or "stop".
    QToolButton* _toolbar_button(const QString& text, QStyle::StandardPixmap standard_icon,
                                 std::function<void()> slot, const QString& accent = QString());
    void _build_ui();
    void _setup_table();
    // The progress column as wide as its full text allows, narrower (down to
    // PROGRESS_MIN_WIDTH) where the names would get less than 40 %.
    void _fit_columns();
    int progress_width_ = 0;
    // Each column's width for its widest text, and for its caption alone.
    std::array<int, DownloadTableModel::COLUMNS> natural_widths_{};
    std::array<int, DownloadTableModel::COLUMNS> least_widths_{};
    static constexpr int PROGRESS_MIN_WIDTH = 70;
    void _wire();
    // The sidebar's filter and category buttons, and the search box
    // (MainWindowTable.cpp).
    void _build_filters(QWidget* sidebar, QVBoxLayout* side);
    QLayout* _build_search(QWidget* panel); // the row above the table
    void _show_counts();
    void _show(const DownloadFilterProxy::Criteria& criteria);
    // Runs a change of what the table shows, the same rows selected after it
    // as far as they are still shown.
    void _keeping_selection(const std::function<void()>& change);
    // The toolbar's commands enabled when a selected row applies, checked
    // once the event loop is back (MainWindowCommands.cpp).
    void _commands_changed();
    void _update_commands();
    void _list_entries(QMenu& menu); // the context menu's commands on the whole list
    bool commands_pending_ = false;
    void _wire_preferences();
    // A new Add dialog proposing what the preferences say; the window owns it.
    // Its probe sends headers too (a browser hand-off's cookies).
    // credentials_origin: where the headers' cookies belong (a hand-off's URL).
    AddDownloadDialog* _add_dialog(const std::vector<std::string>& headers = {},
                                   const std::string& credentials_origin = {});
    void _copied(const QString& url);
    void _load_history();
    // The footer while downloads transfer: one of them in full, several as
    // one summary.
    struct Transfer {
        qint64 done = 0;
        qint64 total = 0;
        double speed = 0;
        int quiet = 0; // whole seconds without a byte, once that is worth telling
        SpeedMeter meter; // fed by the progress events as they arrive
    };
    std::map<std::int64_t, Transfer> transfers_;
    void _show_transfers();
    // Every second, byte or no byte: each transfer's speed, time left and
    // silence from its meter, and each live download's connections, into the
    // rows, the footer and the open details windows.
    void _tick_live();
    void _show_live(std::int64_t id, Transfer& t, SpeedMeter::Clock::time_point now);
    // A transfer silent for this long says so ("No data for 3 s").
    static constexpr int NO_DATA_AFTER_S = 3;
    std::set<std::int64_t> shown_connections_; // rows whose Threads cell shows live connections
    bool _end_transfer(std::int64_t id); // whether it was transferring
    // Stops asked to delete the partial data, until the stop is reported.
    std::set<std::int64_t> deleting_partial_;
    // Schedules asked for running downloads, by id: the ISO time, recorded
    // once the stop they wait for is reported.
    std::map<std::int64_t, QString> scheduling_;
    // What a reported stop still has to do: delete the partial data, record
    // a schedule (MainWindowCommands.cpp).
    void _stop_reported(std::int64_t id);
    void _set_schedule(std::int64_t id, const QString& when);
    // Requests that wait for a stop which did not come (the download ended
    // otherwise) are dropped.
    void _forget_stop_requests(std::int64_t id);
    void _setup_shortcuts();
    // Runs the Add dialog; on acceptance records, lists and starts the
    // download, with headers (held in memory only) on every request.
    // A hand-off's probe with the browser's headers: a download ZAVRI could
    // not ask for again is declined, else the Add dialog opens.
    void _probe_for_browser(const zavri::BrowserHandoff& handoff, const QPointer<HandoffReply>& reply);
    std::set<std::string> handoff_ids_; // the extension's hand-off ids answered so far
    // Returns the new download's id, or 0 when none was added.
    std::int64_t _add_with(AddDownloadDialog* dialog, std::vector<std::string> headers = {},
                           std::string credentials_origin = {});
    // What the Add dialog's button asked for a download just recorded.
    void _start_added(std::int64_t id, const AddDownloadDialog::Values& v);
    // The probe's options for a dialog: the window's, the proxy preference,
    // and headers on top (a hand-off's cookies).
    NetworkOptions _probe_network(const std::vector<std::string>& headers = {},
                                  const std::string& credentials_origin = {}) const;
    // An added URL whose file (name and size) is that of a paused or failed
    // download: asks whether to move that download there and resume it.
    // True when the user answered Yes (the download was handed to the Change
    // address dialog), false to add a new download (MainWindowLinks.cpp).
    bool _update_address_instead(const AddDownloadDialog& dialog, const std::vector<std::string>& headers);
    void _update_clock();
    // The promotional panel's click: the command its picture's button names.
    void _ad_clicked();
    // The footer's connection indicator from the network backend's reachability.
    void _show_reachability();
    // F6: focus to the next (step 1) or previous (-1) part of the window.
    void _focus_next_part(int step);
    // The queue's footer part, its wiring, and its context-menu entries for a
    // waiting download (MainWindowQueue.cpp).
    void _build_queue_footer(QHBoxLayout* footer, QWidget* panel);
    void _wire_queue();
    void _queue_menu_entries(QMenu& menu, std::int64_t id);
    // The speed limit's footer part and the "Speed Limit" submenu of a
    // download whose own limit is kib_per_sec (MainWindowSpeed.cpp).
    void _build_speed_footer(QHBoxLayout* footer, QWidget* panel);
    void _show_speed_limit();
    void _speed_menu(QMenu& menu, std::int64_t id, std::int64_t kib_per_sec);
    bool show_queue_posted_ = false;
    void _build_tray(bool available);
    // Hides the window into the tray instead of closing it, when the tray and
    // the preference allow and downloads run or wait; whether it did.
    bool _close_to_tray();
};

} // namespace zavri
