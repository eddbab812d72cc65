/*
 * Decides whether a stored schedule time has come, by instant or by local clock.
 */
#include "core/ScheduledTime.h"

namespace zavri {

bool ScheduledTime::due_at(const QDateTime& now) const
{
    if (instant)
        return *instant <= now;
    const QDateTime local = now.toLocalTime();
    return date < local.date() || (date == local.date() && time <= local.time());
}

} // namespace zavri
