#include "cli/progress_line.h"

#include "core/text_format.h"

#include <cstdio>

namespace zavri::cli {

namespace {

std::string percent(std::int64_t done, std::int64_t total)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%5.1f%%", 100.0 * static_cast<double>(done) / static_cast<double>(total));
    return buf;
}

// The text cut to at most columns characters (UTF-8 code points; every
// character these lines hold is one column wide).
std::string cut_to(const std::string& text, std::size_t columns)
{
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        if (count++ == columns)
            return text.substr(0, i);
    }
    return text;
}

} // namespace

std::string single_progress_line(const TransferProgress& p)
{
    const std::string speed = size_text(p.speed) + "/s";
    if (p.total > 0)
        return size_text(static_cast<double>(p.done)) + " / " + size_text(static_cast<double>(p.total)) + "  " +
               percent(p.done, p.total) + "  " + speed + "  " + eta_text(p.eta);
    return size_text(static_cast<double>(p.done)) + "  " + speed;
}

std::string queue_progress_line(const std::vector<TransferProgress>& running, int finished, int total,
                                std::size_t width)
{
    std::string line;
    for (const TransferProgress& p : running) {
        line += "[" + std::to_string(p.number) + "] ";
        if (p.total > 0) {
            std::string pct = percent(p.done, p.total);
            pct.erase(0, pct.find_first_not_of(' '));
            line += pct;
        } else {
            line += size_text(static_cast<double>(p.done));
        }
        line += " " + size_text(p.speed) + "/s  ";
    }
    line += "(" + std::to_string(finished) + " of " + std::to_string(total) + " done)";
    // One column stays free: a line that fills the terminal's width makes some
    // terminals wrap before the carriage return, and the line would scroll.
    return width > 1 ? cut_to(line, width - 1) : line;
}

} // namespace zavri::cli
