#pragma once
// A fixed number of detached worker threads running queued tasks in submission
// order. submit() from any thread; the queue is guarded by the shared state's
// mutex. Workers are never joined: the destructor only tells them to leave once
// the queue is empty, so a process may exit while a worker is blocked.

#include <functional>
#include <memory>
#include <string>

namespace zavri {

class ThreadPool {
public:
    // Thread names are name_prefix plus the worker number, cut to the
    // platform's limit (15 characters on Linux).
    ThreadPool(int workers, const std::string& name_prefix);
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Tasks must not throw; an escaping exception is swallowed.
    void submit(std::function<void()> task);
    int size() const { return workers_; }

private:
    struct State;
    std::shared_ptr<State> state_;
    int workers_;
};

// Names the calling thread (best effort, ignored where unsupported).
void set_current_thread_name(const std::string& name);

} // namespace zavri
