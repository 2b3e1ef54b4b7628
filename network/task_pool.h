#pragma once
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kolvia::network {

// A few threads for the blocking parts of a scan (SSH logins, JSON-RPC calls). Threads are started only when a
// task finds none idle, up to maxThreads, so a scan that finds nothing starts none. The destructor runs every
// task already posted, then joins.
class TaskPool {
public:
    explicit TaskPool(std::size_t maxThreads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    void post(std::move_only_function<void()> task);
    std::size_t threadsStarted() const;

private:
    void work();

    const std::size_t maxThreads_;
    mutable std::mutex mu_;
    std::condition_variable ready_;
    std::deque<std::move_only_function<void()>> tasks_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
};

}  // namespace kolvia::network
