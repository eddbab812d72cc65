#pragma once
// Watches the clipboard for copied download links: one http or https URL whose
// file name has an extension of the file-type table. GUI thread only.

#include <QObject>
#include <QString>

class QClipboard;

namespace zavri {

class ClipboardWatcher : public QObject {
    Q_OBJECT
public:
    explicit ClipboardWatcher(QClipboard* clipboard, QObject* parent = nullptr);

    // Off at construction. Turning it on takes what the clipboard holds then
    // as already seen: only what is copied afterwards counts.
    void set_enabled(bool on);
    bool enabled() const { return enabled_; }

    // Takes the latest link as not seen: copying it again reports it again
    // (for a link that could not be acted on when it came).
    void forget() { last_.clear(); }

    // Puts text on the clipboard as the program's own copy: a link in it is
    // taken as already seen, so that copying a download's address does not
    // offer to download it again.
    void copy(const QString& text);

    // The URL a copied text is when it is a download link (white space around
    // it ignored), else an empty text.
    static QString download_url(const QString& text);

Q_SIGNALS:
    // A download link was copied; the same link copied again right after is
    // reported once.
    void url_copied(const QString& url);

private:
    void _changed();

    QClipboard* clipboard_;
    bool enabled_ = false;
    QString last_; // the link the latest copy held, empty for other texts
};

} // namespace zavri
