#pragma once
// The one channel type through which our threads exchange owned messages.
//
//   auto [tx, rx] = make_channel<Job>(std::nullopt); // unbounded
//   auto [tx, rx] = make_channel<Req>(1);            // bounded, capacity 1
//   auto [tx, rx] = make_channel<Report>(0);         // rendezvous
//
// Many senders (Sender is copyable), one receiver (Receiver is move-only).
// The channel is closed for receiving once every Sender is gone and the queue
// is drained, and closed for sending as soon as the Receiver is gone (queued
// messages are then dropped). Blocking, timed and non-blocking forms exist on
// both sides; the receiver can also wait on the channel and a stop token
// together (recv(stop), wait_until(deadline, stop)), woken at once by either.
//
// Written by hand: the standard library has no channel, and what we need is
// small enough to keep obviously correct on one mutex and two condition
// variables.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace zelk {

enum class SendStatus : std::uint8_t {
    Sent,    // the message is in the channel (for a rendezvous: taken by the receiver)
    Full,    // non-blocking send found no room (rendezvous: no receiver waiting)
    Timeout, // timed send found no room (rendezvous: not taken) before its deadline
    Closed,  // the receiver is gone
};

enum class RecvError : std::uint8_t {
    Empty,   // non-blocking receive found nothing
    Timeout, // timed receive found nothing before its deadline
    Closed,  // nothing queued and every sender is gone
};

template <class T> class Sender;
template <class T> class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity);

namespace detail {

template <class T> struct ChannelState {
    explicit ChannelState(std::optional<std::size_t> cap) : capacity(cap) {}

    std::mutex mutex;
    std::condition_variable readable; // the receiver waits here
    std::condition_variable writable; // senders wait here (room, or a rendezvous hand-off)
    std::deque<T> queue;
    const std::optional<std::size_t> capacity; // nullopt: unbounded; 0: rendezvous
    std::size_t senders = 1;
    bool receiver_alive = true;
    bool receiver_waiting = false;
    // Rendezvous hand-off: a sender whose message became number `pushed` is done
    // once `popped` has reached that number.
    std::uint64_t pushed = 0;
    std::uint64_t popped = 0;

    bool rendezvous() const { return capacity && *capacity == 0; }
    // Room for one more message. A rendezvous channel holds at most one
    // message, the one being handed over.
    bool has_room() const {
        if (!capacity) return true;
        return queue.size() < (*capacity == 0 ? 1 : *capacity);
    }
    void push(T&& value) {
        queue.push_back(std::move(value));
        ++pushed;
        readable.notify_one();
    }
    T pop() {
        T value = std::move(queue.front());
        queue.pop_front();
        ++popped;
        writable.notify_all();
        return value;
    }
};

} // namespace detail

template <class T> class Sender {
public:
    using Clock = std::chrono::steady_clock;

    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            ++state_->senders;
        }
    }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sending end now (the channel closes when it was the last).
    void reset() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->readable.notify_all();
        }
        state_.reset();
    }

    // Blocks until there is room (rendezvous: until the receiver has taken
    // the message). Sent or Closed; on Closed the message is dropped.
    SendStatus send(T value) {
        if (!state_) return SendStatus::Closed;
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.writable.wait(lock, [&] { return !s.receiver_alive || s.has_room(); });
        if (!s.receiver_alive) return SendStatus::Closed;
        s.push(std::move(value));
        if (!s.rendezvous()) return SendStatus::Sent;
        const std::uint64_t ticket = s.pushed;
        s.writable.wait(lock, [&] { return !s.receiver_alive || s.popped >= ticket; });
        return s.popped >= ticket ? SendStatus::Sent : SendStatus::Closed;
    }

    // Never blocks. Moves from `value` only when the result is Sent. A
    // rendezvous message is accepted only while the receiver is waiting.
    SendStatus try_send(T& value) {
        if (!state_) return SendStatus::Closed;
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (!s.receiver_alive) return SendStatus::Closed;
        if (!s.has_room() || (s.rendezvous() && !s.receiver_waiting)) return SendStatus::Full;
        s.push(std::move(value));
        return SendStatus::Sent;
    }

    // Blocks until `deadline` at most. Moves from `value` only when the
    // result is Sent.
    SendStatus send_until(T& value, Clock::time_point deadline) {
        if (!state_) return SendStatus::Closed;
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        if (!s.writable.wait_until(lock, deadline,
                                   [&] { return !s.receiver_alive || s.has_room(); }))
            return SendStatus::Timeout;
        if (!s.receiver_alive) return SendStatus::Closed;
        s.push(std::move(value));
        if (!s.rendezvous()) return SendStatus::Sent;
        const std::uint64_t ticket = s.pushed;
        s.writable.wait_until(lock, deadline,
                              [&] { return !s.receiver_alive || s.popped >= ticket; });
        if (s.popped >= ticket) return SendStatus::Sent;
        if (!s.receiver_alive) return SendStatus::Closed;
        // Not taken in time: ours is the one message a rendezvous holds.
        value = std::move(s.queue.front());
        s.queue.pop_front();
        --s.pushed;
        return SendStatus::Timeout;
    }
    template <class Rep, class Period>
    SendStatus send_for(T& value, std::chrono::duration<Rep, Period> timeout) {
        return send_until(value, Clock::now() + timeout);
    }

    // False once the receiver is gone.
    bool is_open() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T> class Receiver {
public:
    using Clock = std::chrono::steady_clock;

    Receiver() = default;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { reset(); }

    // Drops the receiving end now: senders see Closed, queued messages are dropped.
    void reset() {
        if (!state_) return;
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            dropped.swap(state_->queue);
            state_->writable.notify_all();
        }
        state_.reset();
        // `dropped` is destroyed here, outside the lock.
    }

    // Blocks until a message arrives; nullopt once the channel is closed and drained.
    std::optional<T> recv() {
        if (!state_) return std::nullopt;
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.receiver_waiting = true;
        s.readable.wait(lock, [&] { return !s.queue.empty() || s.senders == 0; });
        s.receiver_waiting = false;
        if (s.queue.empty()) return std::nullopt;
        return s.pop();
    }

    // Blocks until a message arrives or `stop` is requested; nullopt once the
    // stop is requested or the channel is closed and drained.
    std::optional<T> recv(const std::stop_token& stop) {
        if (!state_) return std::nullopt;
        auto& s = *state_;
        const WakeOnStop wake(s, stop);
        std::unique_lock lock(s.mutex);
        s.receiver_waiting = true;
        s.readable.wait(
            lock, [&] { return !s.queue.empty() || s.senders == 0 || stop.stop_requested(); });
        s.receiver_waiting = false;
        if (s.queue.empty() || stop.stop_requested()) return std::nullopt;
        return s.pop();
    }

    // Blocks until a message is queued, the channel is closed, `stop` is
    // requested or `deadline` passes, whichever comes first; takes nothing.
    // True when a message is queued or the channel is closed.
    bool wait_until(Clock::time_point deadline, const std::stop_token& stop) {
        if (!state_) return true;
        auto& s = *state_;
        const WakeOnStop wake(s, stop);
        std::unique_lock lock(s.mutex);
        s.readable.wait_until(lock, deadline, [&] {
            return !s.queue.empty() || s.senders == 0 || stop.stop_requested();
        });
        return !s.queue.empty() || s.senders == 0;
    }

    std::expected<T, RecvError> try_recv() {
        if (!state_) return std::unexpected(RecvError::Closed);
        auto& s = *state_;
        std::lock_guard lock(s.mutex);
        if (!s.queue.empty()) return s.pop();
        return std::unexpected(s.senders == 0 ? RecvError::Closed : RecvError::Empty);
    }

    std::expected<T, RecvError> recv_until(Clock::time_point deadline) {
        if (!state_) return std::unexpected(RecvError::Closed);
        auto& s = *state_;
        std::unique_lock lock(s.mutex);
        s.receiver_waiting = true;
        s.readable.wait_until(lock, deadline, [&] { return !s.queue.empty() || s.senders == 0; });
        s.receiver_waiting = false;
        if (!s.queue.empty()) return s.pop();
        return std::unexpected(s.senders == 0 ? RecvError::Closed : RecvError::Timeout);
    }
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        return recv_until(Clock::now() + timeout);
    }

private:
    // Wakes the receiver's wait when `stop` is requested. Registered before
    // the wait takes the mutex: a stop requested already runs the callback at
    // once, which takes the mutex itself. The notification is made under the
    // mutex, so it cannot fall between the waiter's check and its sleep.
    class WakeOnStop {
    public:
        WakeOnStop(detail::ChannelState<T>& s, const std::stop_token& stop)
            : callback_(stop, Notify{&s}) {}

    private:
        struct Notify {
            detail::ChannelState<T>* s;
            void operator()() const {
                std::lock_guard lock(s->mutex);
                s->readable.notify_all();
            }
        };
        std::stop_callback<Notify> callback_;
    };

    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::optional<std::size_t>);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A new channel: capacity nullopt is unbounded, 0 is a rendezvous, n > 0 holds
// at most n messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::optional<std::size_t> capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

} // namespace zelk
