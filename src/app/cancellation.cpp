/*
 * Keeps a flag and a table of waiting completions under one mutex. A wait ends either through
 * cancel(), which takes the whole table, or through its own Asio cancellation slot, which takes a
 * single entry. Whichever removes an entry under the lock completes it, so a handler runs once.
 * Completions are called after the lock is released.
 */
#include "app/cancellation.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace velmor::app {
namespace asio = boost::asio;

struct CancellationToken::State {
    std::mutex mutex;
    bool cancelled = false;
    // Ids are not reused, so a late slot callback cannot hit another waiter's entry.
    std::uint64_t next_id = 0;
    // Each waiter posts its completion to its own executor.
    std::map<std::uint64_t, std::function<void(boost::system::error_code)>> waiters;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::map<std::uint64_t, std::function<void(boost::system::error_code)>> waiters;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        // Emptying the table under the lock means a slot callback arriving later finds nothing and
        // returns.
        waiters.swap(state_->waiters);
    }
    for (auto& [id, complete] : waiters) complete({});
}

bool CancellationToken::is_cancelled() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

asio::awaitable<void> CancellationToken::cancelled() const {
    // This copy in the coroutine frame keeps the state alive even if the token is destroyed during
    // the wait.
    auto state = state_;
    // An aborted wait completes with operation_aborted, which use_awaitable throws.
    return asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
        [state](auto handler) {
            // Slot and executor are read before the handler is moved away. The handler then goes
            // behind a shared_ptr because std::function needs a copyable callable.
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto executor = asio::get_associated_executor(handler);
            auto shared = std::make_shared<decltype(handler)>(std::move(handler));
            std::function<void(boost::system::error_code)> complete = [shared, executor](boost::system::error_code e) {
                asio::post(executor, [shared, e]() mutable { (*shared)(e); });
            };
            std::unique_lock lock(state->mutex);
            // Tested under the same lock as the insertion; otherwise a cancel() between the two
            // would leave this waiter asleep.
            if (state->cancelled) {
                lock.unlock();
                complete({});
                return;
            }
            const auto id = state->next_id++;
            state->waiters.emplace(id, std::move(complete));
            if (slot.is_connected()) {
                // Holds the state weakly, so the slot does not prolong its life.
                slot.assign([weak = std::weak_ptr<State>(state), id](asio::cancellation_type) {
                    auto st = weak.lock();
                    if (!st) return;
                    std::function<void(boost::system::error_code)> done;
                    {
                        std::lock_guard guard(st->mutex);
                        auto it = st->waiters.find(id);
                        if (it == st->waiters.end()) return;
                        done = std::move(it->second);
                        st->waiters.erase(it);
                    }
                    done(asio::error::operation_aborted);
                });
            }
        },
        asio::use_awaitable);
}

}  // namespace velmor::app
