/*
 * Runs posted work on threads started on demand. post() queues the work and starts a thread when
 * none is idle, serve() is the loop those threads run, and shutdown() closes the queue and joins
 * them. The mutex guards the queue, both thread lists, the idle count and the open flag, but is
 * released while work runs and while threads are joined.
 */
#include "zemtraproxy/base/work_pool.hpp"

#include <algorithm>
#include <system_error>

namespace zemtra {

WorkPool::WorkPool(std::size_t maxThreads, std::chrono::milliseconds idleTime)
    : maxThreads_(std::max<std::size_t>(1, maxThreads)), idleTime_(idleTime) {}

WorkPool::~WorkPool() { shutdown(); }

bool WorkPool::post(std::function<void()> work) {
    std::vector<std::thread> ended;
    std::unique_lock lock(mu_);
    if (!open_) return false;
    queue_.push_back(std::move(work));
    if (idle_ == 0 && threads_.size() < maxThreads_) {
        ended.swap(ended_);
        try {
            // The list slot comes first because the thread needs an iterator to its own entry; the
            // lock, held until the handle is stored, keeps serve() from using it early.
            threads_.emplace_back();
            threads_.back() = std::thread([this, self = std::prev(threads_.end())] { serve(self); });
        } catch (const std::system_error&) {
            threads_.pop_back();
            // The work waits for a thread that is already there.
            if (threads_.empty()) {
                queue_.pop_back();
                return false;
            }
        }
    }
    lock.unlock();
    ready_.notify_one();
    for (auto& thread : ended) thread.join();
    return true;
}

void WorkPool::serve(std::list<std::thread>::iterator self) {
    std::unique_lock lock(mu_);
    for (;;) {
        ++idle_;
        const bool woken = ready_.wait_for(lock, idleTime_, [this] { return !queue_.empty() || !open_; });
        --idle_;
        // Queued work is still taken after shutdown, so a thread leaves only once the queue is
        // empty.
        if (queue_.empty()) {
            if (!woken && open_) {
                // Idle too long: this thread goes, and whoever starts the next one joins it.
                ended_.push_back(std::move(*self));
                threads_.erase(self);
            }
            return;
        }
        auto work = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        work();
        work = nullptr;  // what it holds goes before the next wait
        lock.lock();
    }
}

void WorkPool::shutdown() {
    std::list<std::thread> threads;
    std::vector<std::thread> ended;
    {
        std::lock_guard lock(mu_);
        open_ = false;
        // Swapping keeps the list iterators valid, and with `open_` false no thread moves or
        // erases its entry, so the handles can be joined unlocked.
        threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& thread : threads) thread.join();
    {
        std::lock_guard lock(mu_);
        ended.swap(ended_);
    }
    for (auto& thread : ended) thread.join();
}

std::size_t WorkPool::threadCount() const {
    std::lock_guard lock(mu_);
    return threads_.size();
}

}  // namespace zemtra
