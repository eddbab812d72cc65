#include "ui/ProbeRunner.h"

#include "ui/ProbeWorker.h"

#include <QPointer>
#include <QThread>

#include <algorithm>
#include <utility>

namespace zavri {

ProbeRunner::ProbeRunner(NetworkOptions network, int limit, QObject* parent)
    : QObject(parent), network_(std::move(network)), limit_(std::max(1, limit))
{
}

ProbeRunner::~ProbeRunner()
{
    // A probe may still wait on the network; blocking here would freeze the
    // window for up to its time-outs, and a running QThread must not be
    // destroyed. Its own finished -> deleteLater connections end it.
    for (QThread* thread : std::as_const(alive_))
        thread->setParent(nullptr);
}

void ProbeRunner::probe(const QString& url)
{
    waiting_.append(url);
    _next();
}

void ProbeRunner::_next()
{
    while (!waiting_.isEmpty() && unanswered_ < limit_) {
        const QString url = waiting_.takeFirst();
        auto* thread = new QThread(this);
        auto* worker = new ProbeWorker(url, network_);
        worker->moveToThread(thread);
        connect(thread, &QThread::started, worker, &ProbeWorker::run);
        connect(worker, &ProbeWorker::answered, this, [this](const QString& u, const ProbeResult& p,
                                                             const QString& error) {
            --unanswered_;
            const QPointer<ProbeRunner> self(this); // a receiver may delete us
            Q_EMIT answered(u, p, error);
            if (self)
                _next();
        });
        connect(worker, &ProbeWorker::finished, thread, &QThread::quit);
        connect(worker, &ProbeWorker::failed, thread, &QThread::quit);
        connect(thread, &QThread::finished, worker, &QObject::deleteLater);
        connect(thread, &QThread::finished, thread, &QObject::deleteLater);
        connect(thread, &QThread::finished, this, [this, thread] { alive_.removeOne(thread); });
        alive_.append(thread);
        ++unanswered_;
        most_at_once_ = std::max(most_at_once_, unanswered_);
        thread->start();
    }
}

} // namespace zavri
