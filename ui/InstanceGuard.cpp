#include "ui/InstanceGuard.h"

#include <QLockFile>

namespace zavri {

InstanceGuard::InstanceGuard(const std::filesystem::path& lock_path)
    : lock_(std::make_unique<QLockFile>(QString::fromStdU16String(lock_path.u16string())))
{
    // Held for the whole run: age alone must never make it stale, only a
    // holder that is gone.
    lock_->setStaleLockTime(0);
    acquired_ = lock_->tryLock(100);
    if (acquired_)
        return;
    switch (lock_->error()) {
    case QLockFile::LockFailedError:
        error_ = QStringLiteral("ZAVRI is already running for this data folder.");
        break;
    case QLockFile::PermissionError:
        error_ = QStringLiteral("Cannot create the lock file %1: permission denied.").arg(lock_->fileName());
        break;
    default:
        error_ = QStringLiteral("Cannot create the lock file %1.").arg(lock_->fileName());
        break;
    }
}

InstanceGuard::~InstanceGuard() = default;

void InstanceGuard::release()
{
    if (acquired_)
        lock_->unlock();
    acquired_ = false;
}

} // namespace zavri
