#pragma once
// The application's style: the platform's own, plus what the dark theme needs
// on widgets it cannot reach by style sheet. GUI thread only.

#include <QProxyStyle>

namespace zavri {

class ThemeStyle : public QProxyStyle {
    Q_OBJECT
public:
    // Wraps the style named base_name (the one Qt picked for this platform).
    explicit ThemeStyle(const QString& base_name);

    // Combo boxes get an item delegate that honours the theme's ::item rules:
    // the default one paints the light palette text on the pop-up's white
    // background, which left the file dialog's "Look in" list unreadable.
    void polish(QWidget* widget) override;
    using QProxyStyle::polish;
};

} // namespace zavri
