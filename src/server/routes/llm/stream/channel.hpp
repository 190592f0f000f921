// Unbounded multi-producer, single-consumer channels: how streamed LLM calls hand text pieces and
// web search events to whoever shows them (the agent's event stream, the chat stream route).
// Sending never waits, so a slow reader never stalls the upstream read; a send after the receiver
// is gone fails and the value is dropped. Senders are cheap copies usable from any thread; one
// Receiver belongs to one coroutine at a time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace velmor::server::routes::llm {

namespace channel_detail {

template <class T>
struct State {
    std::mutex mutex;
    std::deque<T> queue;
    bool receiver_alive = true;
    std::size_t senders = 0;
    // The doorbell of a receiver waiting right now; it lives in the waiting coroutine's frame.
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>* bell = nullptr;

    void ring() {
        if (bell) bell->try_send(boost::system::error_code{});
    }
};

}  // namespace channel_detail

template <class T>
class UnboundedSender {
public:
    UnboundedSender() = default;  // a sender with no receiver: every send fails
    explicit UnboundedSender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) { attach(); }
    UnboundedSender(const UnboundedSender& o) : state_(o.state_) { attach(); }
    UnboundedSender(UnboundedSender&& o) noexcept : state_(std::move(o.state_)) {}
    UnboundedSender& operator=(UnboundedSender o) noexcept {
        std::swap(state_, o.state_);
        return *this;
    }
    ~UnboundedSender() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->ring();
    }

    // False when the receiver is gone; the value is then dropped.
    bool send(T value) const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive) return false;
        state_->queue.push_back(std::move(value));
        state_->ring();
        return true;
    }

    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void attach() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class UnboundedReceiver {
public:
    explicit UnboundedReceiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
    UnboundedReceiver(UnboundedReceiver&&) noexcept = default;
    UnboundedReceiver& operator=(UnboundedReceiver&&) noexcept = default;
    ~UnboundedReceiver() { close(); }

    // Refuses further sends; values already queued can still be taken.
    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
    }

    // The next value, or none when the queue is empty.
    std::optional<T> try_recv() {
        std::lock_guard lock(state_->mutex);
        return pop_locked();
    }

    // The next value, waiting for it; none once the queue is empty and every sender is gone.
    boost::asio::awaitable<std::optional<T>> recv() {
        using Bell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
        for (;;) {
            Bell bell(co_await boost::asio::this_coro::executor, 1);
            {
                std::lock_guard lock(state_->mutex);
                if (auto v = pop_locked()) co_return v;
                if (state_->senders == 0) co_return std::nullopt;
                state_->bell = &bell;
            }
            struct Unregister {
                channel_detail::State<T>* s;
                ~Unregister() {
                    std::lock_guard lock(s->mutex);
                    s->bell = nullptr;
                }
            } unregister{state_.get()};
            co_await bell.async_receive(boost::asio::use_awaitable);
        }
    }

private:
    std::optional<T> pop_locked() {
        if (state_->queue.empty()) return std::nullopt;
        std::optional<T> v(std::move(state_->queue.front()));
        state_->queue.pop_front();
        return v;
    }
    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

}  // namespace velmor::server::routes::llm
