/*
 * Compares each clipboard change with the link held before it, and reports a link only when it is
 * new and watching is on.
 */
#include "ui/ClipboardWatcher.h"

#include "core/filetypes.h"
#include "core/network.h"
#include "core/supported_url.h"

#include <QClipboard>
#include <QUrl>

namespace zavri {

ClipboardWatcher::ClipboardWatcher(QClipboard* clipboard, QObject* parent) : QObject(parent), clipboard_(clipboard)
{
    connect(clipboard_, &QClipboard::dataChanged, this, &ClipboardWatcher::_changed);
}

void ClipboardWatcher::set_enabled(bool on)
{
    // Only on the change from off to on: a repeated call must not undo forget().
    if (on && !enabled_)
        last_ = download_url(clipboard_->text());
    enabled_ = on;
}

QString ClipboardWatcher::download_url(const QString& text)
{
    const QString t = text.trimmed();
    if (!is_supported_url(t.toStdString()))
        return {};
    for (const QChar ch : t) {
        if (ch.isSpace())
            return {}; // a sentence or a list, not one link
    }
    const QUrl url(t);
    if (!url.isValid() || url.host().isEmpty())
        return {};
    const auto name = filename_from_url(t.toStdString());
    return name && is_recognized(*name) ? t : QString();
}

void ClipboardWatcher::copy(const QString& text)
{
    // Set before setText, whose change signal leads to _changed: that must find the link already
    // seen.
    last_ = download_url(text);
    clipboard_->setText(text);
}

void ClipboardWatcher::_changed()
{
    // Kept up to date even while off. Another text in between empties it, so link, sentence, link
    // reports the link twice.
    const QString previous = last_;
    last_ = download_url(clipboard_->text());
    if (enabled_ && !last_.isEmpty() && last_ != previous)
        Q_EMIT url_copied(last_);
}

} // namespace zavri
