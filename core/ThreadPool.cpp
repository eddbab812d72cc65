/*
 * Runs queued tasks on detached threads that share one State with the pool. submit() queues a task
 * and wakes one worker; the destructor sets closing and wakes them all. Each worker holds its own
 * reference to the State, so the mutex and queue outlive the pool object while a task still runs.
 */
#include "core/ThreadPool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace zavri {

struct ThreadPool::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool closing = false;
};

void set_current_thread_name(const std::string& name)
{
#ifdef _WIN32
    std::wstring wide(name.begin(), name.end());
    SetThreadDescription(GetCurrentThread(), wide.c_str());
#elif defined(__linux__)
    // Linux refuses a longer name outright rather than cutting it.
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
    pthread_setname_np(name.c_str());
#else
    (void)name;
#endif
}

ThreadPool::ThreadPool(int workers, const std::string& name_prefix)
    : state_(std::make_shared<State>()), workers_(workers < 1 ? 1 : workers)
{
    for (int i = 0; i < workers_; ++i) {
        std::thread([state = state_, name = name_prefix + std::to_string(i)] {
            set_current_thread_name(name);
            for (;;) {
                std::function<void()> task;
                {
                    std::unique_lock<std::mutex> lock(state->mutex);
                    state->cv.wait(lock, [&] { return state->closing || !state->queue.empty(); });
                    // An empty queue here means closing is set; tasks queued before the pool
                    // closed still run first.
                    if (state->queue.empty())
                        return;
                    task = std::move(state->queue.front());
                    state->queue.pop_front();
                }
                // The lock is released by now, so a long task blocks neither submit() nor the
                // other workers. An exception leaving the thread function would end the process.
                try {
                    task();
                } catch (...) {
                }
            }
        }).detach();
    }
}

ThreadPool::~ThreadPool()
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->closing = true;
    }
    state_->cv.notify_all();
}

void ThreadPool::submit(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->queue.push_back(std::move(task));
    }
    state_->cv.notify_one();
}

} // namespace zavri
