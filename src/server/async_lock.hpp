// Asynchronous locks for coroutines on Asio executors: a waiting coroutine suspends instead of
// blocking its thread, and a guard may be released on another thread than the one that took it,
// which std::mutex does not allow. FIFO: a waiting writer is not starved by later readers.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <vector>
#include <utility>

namespace velmor::server {

namespace detail {

// Holds the state shared by the locks below: either one writer or a count of readers, plus a queue
// of suspended callers. writer_ and a positive readers_ never hold together. Guards keep a raw
// pointer to this object, so it must outlive them and every queued caller.
class AsyncLockCore {
public:
    // Resolves at once when the lock is free; otherwise queues the caller.
    boost::asio::awaitable<void> acquire(bool exclusive) {
        return boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this, exclusive](auto handler) {
                // The completion handler can only be moved, while std::function needs a copyable
                // target, so the handler lives behind a shared_ptr.
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                std::function<void()> resume = [shared] {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    // Posting queues the coroutine on its own executor, so it never continues
                    // inside the call to release() that woke it.
                    boost::asio::post(ex, std::move(*shared));
                };
                std::unique_lock lock(mutex_);
                // The empty-queue test is what keeps arrival order. With one reader active and a
                // writer queued, can_take(false) is true, yet a new reader must still line up
                // behind the writer.
                if (queue_.empty() && can_take(exclusive)) {
                    take(exclusive);
                    lock.unlock();
                    resume();
                } else {
                    queue_.push_back({exclusive, std::move(resume)});
                }
            },
            boost::asio::use_awaitable);
    }

    // Fails rather than waits, also when callers are queued: a try for reading can be refused
    // while only readers hold the lock, because a writer is waiting.
    bool try_acquire(bool exclusive) {
        std::lock_guard lock(mutex_);
        if (!queue_.empty() || !can_take(exclusive)) return false;
        take(exclusive);
        return true;
    }

    // Gives up one hold and takes the lock on behalf of each waiter it wakes, all under the mutex,
    // so no newcomer can slip in before they resume. With read, read, write, read queued when a
    // writer leaves, both leading reads are granted, readers_ becomes 2, and the loop stops at the
    // write; the last read stays behind it. The argument must match the mode that was acquired.
    void release(bool exclusive) {
        std::vector<std::function<void()>> ready;
        {
            std::lock_guard lock(mutex_);
            if (exclusive) writer_ = false; else --readers_;
            while (!queue_.empty() && can_take(queue_.front().exclusive)) {
                take(queue_.front().exclusive);
                ready.push_back(std::move(queue_.front().resume));
                queue_.pop_front();
            }
        }
        // The callbacks run after the mutex is dropped, so posting to an executor never happens
        // while it is held.
        for (auto& r : ready) r();
    }

private:
    // Both helpers expect mutex_ to be held; take does no check of its own, so can_take must come
    // first.
    bool can_take(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }
    void take(bool exclusive) { if (exclusive) writer_ = true; else ++readers_; }

    struct Waiter {
        bool exclusive;
        std::function<void()> resume;
    };
    std::mutex mutex_;
    int readers_ = 0;
    bool writer_ = false;
    std::deque<Waiter> queue_;
};

// Owns one hold on the lock and returns it in the destructor. A move empties the source's core_,
// so the hold is released once; value_ stays set there, but a moved-from guard no longer protects
// it.
template <class T, bool Exclusive>
class Guard {
public:
    Guard(AsyncLockCore* core, T* value) : core_(core), value_(value) {}
    Guard(Guard&& o) noexcept : core_(std::exchange(o.core_, nullptr)), value_(o.value_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() { if (core_) core_->release(Exclusive); }
    using Ref = std::conditional_t<Exclusive, T&, const T&>;
    // A read guard hands out const access only, since other readers may be looking at the same
    // value.
    Ref operator*() const { return *value_; }
    auto* operator->() const { return static_cast<std::conditional_t<Exclusive, T*, const T*>>(value_); }

private:
    AsyncLockCore* core_;
    T* value_;
};

}  // namespace detail

// A value behind an asynchronous read-write lock.
template <class T>
class AsyncRwLock {
public:
    using ReadGuard = detail::Guard<T, false>;
    using WriteGuard = detail::Guard<T, true>;
    explicit AsyncRwLock(T value = T{}) : value_(std::move(value)) {}
    boost::asio::awaitable<ReadGuard> read() {
        // When this resumes, the hold is already counted for this caller; the guard merely adopts
        // it. The same goes for write() and lock().
        co_await core_.acquire(false);
        co_return ReadGuard{&core_, &value_};
    }
    boost::asio::awaitable<WriteGuard> write() {
        co_await core_.acquire(true);
        co_return WriteGuard{&core_, &value_};
    }
    std::optional<WriteGuard> try_write() {
        if (!core_.try_acquire(true)) return std::nullopt;
        return WriteGuard{&core_, &value_};
    }
    std::optional<ReadGuard> try_read() {
        if (!core_.try_acquire(false)) return std::nullopt;
        return ReadGuard{&core_, &value_};
    }

private:
    detail::AsyncLockCore core_;
    T value_;
};

// A value behind an asynchronous mutual-exclusion lock.
template <class T>
class AsyncMutex {
public:
    using Guard = detail::Guard<T, true>;
    explicit AsyncMutex(T value = T{}) : value_(std::move(value)) {}
    // Uses the exclusive mode alone, so holders run one at a time in arrival order. It is not
    // recursive: a coroutine that awaits lock() while holding the guard waits for itself.
    boost::asio::awaitable<Guard> lock() {
        co_await core_.acquire(true);
        co_return Guard{&core_, &value_};
    }
    std::optional<Guard> try_lock() {
        if (!core_.try_acquire(true)) return std::nullopt;
        return Guard{&core_, &value_};
    }

private:
    detail::AsyncLockCore core_;
    T value_;
};

// A counting semaphore for coroutines: a waiter suspends, never blocks its thread, and a released
// permit goes to the longest waiter. `acquire` gives a guard that returns the permit.
class AsyncSemaphore {
public:
    // Stands for one permit. Moving it clears the source, so the permit goes back once, when the
    // last owner is destroyed.
    class Permit {
    public:
        explicit Permit(AsyncSemaphore* s) : s_(s) {}
        Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
        Permit& operator=(Permit&&) = delete;
        ~Permit() {
            if (s_) s_->release();
        }

    private:
        AsyncSemaphore* s_;
    };

    explicit AsyncSemaphore(int permits) : free_(permits) {}

    boost::asio::awaitable<Permit> acquire() {
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
            [this](auto handler) {
                auto shared = std::make_shared<decltype(handler)>(std::move(handler));
                std::function<void()> resume = [shared] {
                    auto ex = boost::asio::get_associated_executor(*shared);
                    boost::asio::post(ex, std::move(*shared));
                };
                std::unique_lock lock(mutex_);
                // A free permit is not taken past earlier waiters, which keeps the order first
                // come, first served.
                if (waiters_.empty() && free_ > 0) {
                    --free_;
                    lock.unlock();
                    resume();
                } else {
                    waiters_.push_back(std::move(resume));
                }
            },
            boost::asio::use_awaitable);
        co_return Permit{this};
    }

private:
    // Either wakes one waiter or raises free_, never both. With one permit held and one caller
    // waiting, free_ is 0 before and after the release: counting it as free too would let a second
    // caller in.
    void release() {
        std::function<void()> next;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty()) {
                ++free_;
                return;
            }
            next = std::move(waiters_.front());
            waiters_.pop_front();
        }
        next();  // the permit passes straight to the waiter
    }

    std::mutex mutex_;
    // Permits that are neither held nor already on their way to a woken waiter.
    int free_;
    std::deque<std::function<void()>> waiters_;
};

}  // namespace velmor::server
