#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace zemtra {

// Runs one step of some work on a thread of its choosing.
using Executor = std::function<void(std::function<void()>)>;

// Lets a caller that blocks run the asynchronous steps of its own work on its own thread:
// steps handed to executor() wait here until runUntilFinished() takes them, and it returns
// once finish() has been called.
class CallerQueue {
public:
    CallerQueue() : state_(std::make_shared<State>()) {}

    Executor executor() const {
        return [state = state_](std::function<void()> step) {
            {
                std::lock_guard lock(state->mu);
                state->steps.push_back(std::move(step));
            }
            state->changed.notify_one();
        };
    }

    void finish() const {
        {
            std::lock_guard lock(state_->mu);
            state_->finished = true;
        }
        state_->changed.notify_one();
    }

    void runUntilFinished() const {
        std::unique_lock lock(state_->mu);
        for (;;) {
            state_->changed.wait(lock, [this] { return state_->finished || !state_->steps.empty(); });
            if (state_->steps.empty()) return;
            auto step = std::move(state_->steps.front());
            state_->steps.pop_front();
            lock.unlock();
            step();
            lock.lock();
        }
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable changed;
        std::deque<std::function<void()>> steps;
        bool finished = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace zemtra
