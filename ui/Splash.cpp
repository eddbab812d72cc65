/*
 * Builds the start-up splash as one fixed column of widgets and then moves it through percentage
 * checkpoints. The constructor lays everything out once; afterwards only the status label and the
 * progress bar change, both through checkpoint. finish_with is the last call: it runs a final
 * checkpoint and schedules the object's own deletion, so the splash must live on the heap and have
 * no other owner by then.
 */
#include "ui/Splash.h"
#include "ui/theme.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QVBoxLayout>

#include <cmath>

namespace zavri {

ZAVRISplash::ZAVRISplash(const QString& logo_path, const QString& version)
    : QWidget(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool)
{
    setFixedSize(520, 285);
    setStyleSheet(QString::fromLatin1(SPLASH_QSS));
    // Must match the QWidget#SplashRoot selector in SPLASH_QSS, or the background and border rule
    // finds no widget.
    setObjectName(QStringLiteral("SplashRoot"));
    // Without this a plain QWidget ignores its own background rule.
    setAttribute(Qt::WA_StyledBackground, true);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(28, 24, 28, 22);
    root->setSpacing(10);

    auto* brand = new QHBoxLayout();
    auto* logo = new QLabel(this);
    const QPixmap pixmap(logo_path);
    if (!pixmap.isNull())
        logo->setPixmap(pixmap.scaled(72, 72, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    brand->addWidget(logo, 0, Qt::AlignVCenter);

    auto* texts = new QVBoxLayout();
    auto* title = new QLabel(QStringLiteral("ZAVRI"), this);
    title->setStyleSheet(QString::fromLatin1(SPLASH_TITLE_QSS));
    auto* subtitle = new QLabel(QStringLiteral("Quelvane Velloran"), this);
    subtitle->setStyleSheet(QString::fromLatin1(SPLASH_SUBTITLE_QSS));
    auto* version_line = new QLabel(QStringLiteral("Personal Edition  \u2022  v") + version, this);
    version_line->setStyleSheet(QString::fromLatin1(SPLASH_VERSION_QSS));
    texts->addWidget(title);
    texts->addWidget(subtitle);
    texts->addWidget(version_line);
    brand->addLayout(texts, 1);
    root->addLayout(brand);

    auto* separator = new QLabel(this);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QString::fromLatin1(SPLASH_SEPARATOR_QSS));
    root->addWidget(separator);

    status = new QLabel(QStringLiteral("Initializing ZAVRI..."), this);
    status->setAlignment(Qt::AlignCenter);
    status->setStyleSheet(QString::fromLatin1(SPLASH_STATUS_QSS));
    root->addWidget(status);

    progress = new QProgressBar(this);
    progress->setRange(0, 100);
    progress->setValue(0);
    progress->setFormat(QStringLiteral("%p%"));
    progress->setTextVisible(true);
    progress->setFixedHeight(20);
    progress->setStyleSheet(QString::fromLatin1(SPLASH_BAR_QSS));
    root->addWidget(progress);

    auto* footer = new QLabel(QStringLiteral("Published by Quelvane Tech LTD  \u00b7  \u00a9 All rights reserved"), this);
    footer->setAlignment(Qt::AlignCenter);
    footer->setStyleSheet(QString::fromLatin1(SPLASH_FOOTER_QSS));
    root->addWidget(footer);
}

void ZAVRISplash::checkpoint(double percent, const QString& message)
{
    int value = 0;
    // The range is checked on the double, because casting one that int cannot hold is undefined.
    // 250.0 gives 100, 47.9 gives 47 and -3 gives 0.
    if (percent >= 100)
        value = 100;
    else if (percent > 0) // NaN stays 0
        value = static_cast<int>(std::trunc(percent));
    progress->setValue(value);
    status->setText(message);
    // Emitted after both widgets are updated and before events run, so a directly connected slot
    // reads the new text and value.
    Q_EMIT checkpointed(value, message);
    QApplication::processEvents();
}

void ZAVRISplash::finish_with(QWidget* window)
{
    checkpoint(100, QStringLiteral("ZAVRI is ready"));
    QApplication::processEvents();
    hide();
    close();
    // Deferred, because this method is still running on the object; the event loop deletes it
    // later.
    deleteLater();
    if (window) {
        window->raise();
        window->activateWindow();
    }
}

} // namespace zavri
