// CancellationToken: a one-way "stop now" flag shared by copies. The desktop entry creates one for
// the backend; the backend thread, the team service manager and every team server stop when it is
// cancelled. cancel() and is_cancelled() may be called from any thread; cancelling twice has no
// further effect. cancelled() suspends a coroutine until the token is cancelled and honours Asio
// per-operation cancellation, so it can race other operations with `||`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>

namespace velmor::app {

class CancellationToken {
public:
    CancellationToken();
    // Copies only: a moved-from token would have no state, and every copy must stay usable.
    CancellationToken(const CancellationToken&) = default;
    CancellationToken& operator=(const CancellationToken&) = default;
    void cancel() const;
    bool is_cancelled() const;
    // Resumes on the awaiting coroutine's executor once the token is cancelled (at once when it
    // already is).
    boost::asio::awaitable<void> cancelled() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace velmor::app
