#pragma once
// Text contrast read off rendered pixels, as a user's eye meets it: the
// WCAG 2 contrast ratio between a region's background (its most frequent
// colour) and the pixel that stands out most from it. Header-only; GUI thread
// for the grabs, pure functions otherwise.

#include <QColor>
#include <QImage>
#include <QRect>

#include <algorithm>
#include <cmath>
#include <map>
#include <ostream>

namespace zavri::test {

inline double relative_luminance(const QColor& c)
{
    const auto channel = [](int v) {
        const double s = v / 255.0;
        return s <= 0.03928 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.red()) + 0.7152 * channel(c.green()) + 0.0722 * channel(c.blue());
}

inline double contrast_ratio(const QColor& a, const QColor& b)
{
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

struct TextSample {
    QColor background;
    QColor text;
    double ratio = 1.0;
};

inline std::ostream& operator<<(std::ostream& os, const TextSample& s)
{
    return os << s.text.name().toStdString() << " on " << s.background.name().toStdString() << " = " << s.ratio << ":1";
}

// The background is the region's most frequent colour; the text is the pixel
// of highest contrast to it (the cores of glyph strokes reach the text colour).
inline TextSample sample_text(const QImage& image, QRect region)
{
    region = region.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = region.top(); y <= region.bottom(); ++y)
        for (int x = region.left(); x <= region.right(); ++x)
            ++counts[image.pixel(x, y) | 0xff000000u];
    TextSample s;
    if (counts.empty())
        return s;
    s.background = QColor::fromRgb(
        std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first);
    s.text = s.background;
    for (const auto& [rgb, n] : counts) {
        const double r = contrast_ratio(QColor::fromRgb(rgb), s.background);
        if (r > s.ratio) {
            s.ratio = r;
            s.text = QColor::fromRgb(rgb);
        }
    }
    return s;
}

} // namespace zavri::test
