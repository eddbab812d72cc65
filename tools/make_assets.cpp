// Draws the logo and the four promotional images into a folder (default
// "assets"), or with --icons the logo at the desktop's icon sizes
// (NxN.png; packaging/icons). Run once by hand when the artwork changes; the
// PNGs are kept in the repository so a build needs no drawing.
//   make_assets [output-folder]
//   make_assets --icons output-folder
#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

const QString FONT = QStringLiteral("DejaVu Sans");

QFont font(int pixel_size, int weight = QFont::Normal)
{
    QFont f(FONT);
    f.setPixelSize(pixel_size);
    f.setWeight(static_cast<QFont::Weight>(weight));
    return f;
}

// An "arrow into a tray" mark in a ring: the product's sign.
void draw_mark(QPainter& p, const QRectF& box)
{
    const QPointF centre = box.center();
    const qreal r = box.width() / 2;

    QRadialGradient glow(centre, r);
    glow.setColorAt(0.0, QColor(0x1d, 0x9b, 0xe0, 90));
    glow.setColorAt(1.0, QColor(0x1d, 0x9b, 0xe0, 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(centre, r, r);

    QLinearGradient disc(box.topLeft(), box.bottomRight());
    disc.setColorAt(0.0, QColor(0x25, 0x63, 0xeb));
    disc.setColorAt(1.0, QColor(0x0e, 0x74, 0x90));
    p.setBrush(disc);
    p.drawEllipse(centre, r * 0.84, r * 0.84);

    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(0x7d, 0xd3, 0xfc), r * 0.06));
    p.drawEllipse(centre, r * 0.84, r * 0.84);

    // Arrow.
    QPainterPath arrow;
    const qreal w = r * 0.16;
    arrow.moveTo(centre.x() - w, centre.y() - r * 0.50);
    arrow.lineTo(centre.x() + w, centre.y() - r * 0.50);
    arrow.lineTo(centre.x() + w, centre.y() - r * 0.02);
    arrow.lineTo(centre.x() + r * 0.36, centre.y() - r * 0.02);
    arrow.lineTo(centre.x(), centre.y() + r * 0.36);
    arrow.lineTo(centre.x() - r * 0.36, centre.y() - r * 0.02);
    arrow.lineTo(centre.x() - w, centre.y() - r * 0.02);
    arrow.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0xf8, 0xfa, 0xfc));
    p.drawPath(arrow);

    // Tray.
    QPen tray(QColor(0xf8, 0xfa, 0xfc), r * 0.11, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(tray);
    p.setBrush(Qt::NoBrush);
    QPainterPath base;
    base.moveTo(centre.x() - r * 0.46, centre.y() + r * 0.22);
    base.lineTo(centre.x() - r * 0.46, centre.y() + r * 0.50);
    base.lineTo(centre.x() + r * 0.46, centre.y() + r * 0.50);
    base.lineTo(centre.x() + r * 0.46, centre.y() + r * 0.22);
    p.drawPath(base);
}

// The mark with a margin of 1/64 of the side, drawn at that size rather
// than scaled, so that small icons stay sharp.
QImage make_logo(int side = 256)
{
    QImage img(side, side, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal margin = side / 64.0;
    draw_mark(p, QRectF(margin, margin, side - 2 * margin, side - 2 * margin));
    return img;
}

// The sizes of the hicolor theme's application icons that desktops look for.
constexpr int ICON_SIZES[] = {16, 22, 24, 32, 48, 64, 128, 256};

struct Promo {
    QColor top, bottom, accent;
    QString kicker, title, line1, line2;
    int art; // 0 segments, 1 pause/play, 2 clock, 3 mark
};

void draw_art(QPainter& p, const Promo& promo, const QRectF& area)
{
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = area.center();
    switch (promo.art) {
    case 0: { // segment bars filling at different rates
        const qreal bar_h = area.height() / 9;
        const qreal fills[] = {0.92, 0.64, 0.81, 0.47, 0.73};
        for (int i = 0; i < 5; ++i) {
            const QRectF track(area.left(), area.top() + i * bar_h * 1.8, area.width(), bar_h);
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x26, 0x34, 0x41));
            p.drawRoundedRect(track, bar_h / 2, bar_h / 2);
            QRectF fill = track;
            fill.setWidth(track.width() * fills[i]);
            QLinearGradient g(fill.topLeft(), fill.topRight());
            g.setColorAt(0, promo.accent.darker(140));
            g.setColorAt(1, promo.accent);
            p.setBrush(g);
            p.drawRoundedRect(fill, bar_h / 2, bar_h / 2);
        }
        break;
    }
    case 1: { // pause and play side by side
        const qreal s = area.height() * 0.8;
        const QRectF left(c.x() - s - 10, c.y() - s / 2, s, s);
        const QRectF right(c.x() + 10, c.y() - s / 2, s, s);
        p.setPen(QPen(promo.accent, 5));
        p.setBrush(QColor(0x10, 0x16, 0x1d));
        p.drawEllipse(left);
        p.drawEllipse(right);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xf8, 0xfa, 0xfc));
        const qreal bw = s * 0.12;
        p.drawRoundedRect(QRectF(left.center().x() - bw * 1.6, left.top() + s * 0.3, bw, s * 0.4), 3, 3);
        p.drawRoundedRect(QRectF(left.center().x() + bw * 0.6, left.top() + s * 0.3, bw, s * 0.4), 3, 3);
        QPainterPath tri;
        tri.moveTo(right.center().x() - s * 0.14, right.top() + s * 0.28);
        tri.lineTo(right.center().x() + s * 0.24, right.center().y());
        tri.lineTo(right.center().x() - s * 0.14, right.bottom() - s * 0.28);
        tri.closeSubpath();
        p.drawPath(tri);
        break;
    }
    case 2: { // clock face at a quarter past ten
        const qreal r = area.height() / 2;
        p.setPen(QPen(promo.accent, 6));
        p.setBrush(QColor(0x10, 0x16, 0x1d));
        p.drawEllipse(c, r, r);
        p.setPen(QPen(QColor(0x94, 0xa3, 0xb8), 3, Qt::SolidLine, Qt::RoundCap));
        for (int i = 0; i < 12; ++i) {
            p.save();
            p.translate(c);
            p.rotate(i * 30);
            p.drawLine(QPointF(0, -r * 0.78), QPointF(0, -r * 0.88));
            p.restore();
        }
        p.setPen(QPen(QColor(0xf8, 0xfa, 0xfc), 7, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.translate(c);
        p.rotate(-52);
        p.drawLine(QPointF(0, 0), QPointF(0, -r * 0.45));
        p.restore();
        p.setPen(QPen(promo.accent.lighter(130), 5, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.translate(c);
        p.rotate(90);
        p.drawLine(QPointF(0, 0), QPointF(0, -r * 0.68));
        p.restore();
        break;
    }
    default:
        draw_mark(p, QRectF(c.x() - area.height() / 2, area.top(), area.height(), area.height()));
        break;
    }
}

QImage make_promo(const Promo& promo)
{
    const int w = 302, h = 454;
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    QLinearGradient bg(0, 0, 0, h);
    bg.setColorAt(0, promo.top);
    bg.setColorAt(1, promo.bottom);
    p.setPen(Qt::NoPen);
    p.setBrush(bg);
    p.drawRoundedRect(QRectF(0, 0, w, h), 18, 18);

    // A faint diagonal sheen across the upper half.
    QLinearGradient sheen(0, 0, w, h / 2.0);
    sheen.setColorAt(0, QColor(255, 255, 255, 18));
    sheen.setColorAt(1, QColor(255, 255, 255, 0));
    p.setBrush(sheen);
    QPainterPath band;
    band.moveTo(0, 0);
    band.lineTo(w, 0);
    band.lineTo(0, h * 0.55);
    band.closeSubpath();
    p.drawPath(band);

    p.setPen(promo.accent);
    p.setFont(font(17, QFont::Bold));
    p.drawText(QRectF(22, 26, w - 44, 24), Qt::AlignLeft | Qt::AlignVCenter, promo.kicker.toUpper());

    p.setPen(QColor(0xf8, 0xfa, 0xfc));
    p.setFont(font(34, QFont::ExtraBold));
    p.drawText(QRectF(22, 56, w - 44, 90), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, promo.title);

    draw_art(p, promo, QRectF(30, 170, w - 60, 130));

    p.setPen(QColor(0xc8, 0xd4, 0xdf));
    p.setFont(font(18));
    p.drawText(QRectF(22, 324, w - 44, 60), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, promo.line1);

    // Call to action.
    const QRectF button(22, h - 70, w - 44, 44);
    p.setPen(Qt::NoPen);
    p.setBrush(promo.accent);
    p.drawRoundedRect(button, 10, 10);
    p.setPen(QColor(0x0b, 0x12, 0x20));
    p.setFont(font(17, QFont::Bold));
    p.drawText(button, Qt::AlignCenter, promo.line2);
    return img;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--icons") == 0) {
        const QString dir = QString::fromLocal8Bit(argv[2]);
        QDir().mkpath(dir);
        bool ok = true;
        for (const int side : ICON_SIZES)
            ok = make_logo(side).save(dir + QStringLiteral("/%1x%1.png").arg(side)) && ok;
        if (!ok)
            std::fprintf(stderr, "make_assets: cannot write into %s\n", qPrintable(dir));
        return ok ? 0 : 1;
    }
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("assets");
    QDir().mkpath(out);

    bool ok = make_logo().save(out + QStringLiteral("/quelvane_logo.png"));
    const Promo promos[] = {
        {QColor(0x13, 0x2b, 0x3c), QColor(0x0b, 0x12, 0x20), QColor(0x2a, 0xaf, 0xe6), QStringLiteral("Parallel"),
         QStringLiteral("Faster downloads"), QStringLiteral("Up to 64 connections share the work on every file."),
         QStringLiteral("Add a URL"), 0},
        {QColor(0x1e, 0x29, 0x31), QColor(0x10, 0x16, 0x1d), QColor(0x65, 0xd5, 0x6f), QStringLiteral("Resume"),
         QStringLiteral("Pause any time"), QStringLiteral("Partial data stays on disk, even across restarts."),
         QStringLiteral("Keep going"), 1},
        {QColor(0x2a, 0x23, 0x18), QColor(0x12, 0x10, 0x0c), QColor(0xe0, 0xb0, 0x5a), QStringLiteral("Scheduler"),
         QStringLiteral("Runs while you sleep"), QStringLiteral("Pick a time and ZAVRI starts on its own."),
         QStringLiteral("Schedule"), 2},
        {QColor(0x17, 0x20, 0x33), QColor(0x0b, 0x12, 0x20), QColor(0x7d, 0xb8, 0xdf), QStringLiteral("Quelvane Tech"),
         QStringLiteral("Made by Quelvane"), QStringLiteral("More tools for your desktop from the makers of ZAVRI."),
         QStringLiteral("Visit us"), 3},
    };
    for (int i = 0; i < 4; ++i)
        ok = make_promo(promos[i]).save(out + QStringLiteral("/%1.png").arg(i + 1)) && ok;
    if (!ok) {
        std::fprintf(stderr, "make_assets: cannot write into %s\n", qPrintable(out));
        return 1;
    }
    return 0;
}
