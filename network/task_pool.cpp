#include "network/task_pool.h"

#include <algorithm>

namespace kolvia::network {

TaskPool::TaskPool(std::size_t maxThreads) : maxThreads_(std::max<std::size_t>(maxThreads, 1)) {}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    ready_.notify_all();
    // The threads are only ever added under mu_, and nothing posts any more, so the list is stable here.
    for (auto& thread : threads_) thread.join();
}

void TaskPool::post(std::move_only_function<void()> task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        if (idle_ == 0 && threads_.size() < maxThreads_) {
            threads_.emplace_back([this] { work(); });
            return;
        }
    }
    ready_.notify_one();
}

std::size_t TaskPool::threadsStarted() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

void TaskPool::work() {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        ready_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
        --idle_;
        if (tasks_.empty()) return;  // stopping, and nothing left to run
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // whatever the task holds is released outside the lock
        lock.lock();
    }
}

}  // namespace kolvia::network
