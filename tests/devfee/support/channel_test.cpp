/*
 * These tests drive `make_channel`, which returns a `Sender`/`Receiver` pair over one shared
 * queue. A capacity of `nullopt` is unbounded, a positive capacity bounds the queue, and 0 makes
 * each send a hand-off to a waiting receiver. Copies of a `Sender` count as separate senders, and
 * `reset` drops one end. The channel closes for the receiver once every sender is gone and the
 * queue is drained, and it closes for senders once the receiver is gone. Several tests rely on
 * short sleeps so that a second thread is already blocked before the main thread acts.
 */
#include "devfee/support/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace zelk {
namespace {

using namespace std::chrono_literals;

TEST(Channel, UnboundedKeepsOrderAndClosesWhenLastSenderGoes) {
    // Capacity `nullopt` means unbounded; `tx2` is a second sender, so the channel stays open
    // until both `tx` and `tx2` are reset.
    auto [tx, rx] = make_channel<int>(std::nullopt);
    Sender<int> tx2 = tx;
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ((i % 2 ? tx : tx2).send(i), SendStatus::Sent);
    tx.reset();
    EXPECT_EQ(rx.try_recv().value(), 0); // still open: tx2 is alive
    tx2.reset();
    // Closed only after the queue is drained.
    for (int i = 1; i < 1000; ++i)
        ASSERT_EQ(rx.recv(), i);
    // Once closed and drained, `recv` returns `nullopt`, while `try_recv` and `recv_for` report
    // `Closed` rather than `Empty` or `Timeout`.
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Closed);
}

TEST(Channel, NonBlockingAndTimedReceiveOnAnOpenEmptyChannel) {
    auto [tx, rx] = make_channel<int>(std::nullopt);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
    const auto t0 = std::chrono::steady_clock::now();
    // `Timeout` only comes after the full duration; the steady clock check below confirms at least
    // 20ms passed.
    EXPECT_EQ(rx.recv_for(20ms).error(), RecvError::Timeout);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
    tx.send(7);
    // A zero timeout still returns a message that is already queued.
    EXPECT_EQ(rx.recv_for(0ms).value(), 7);
}

TEST(Channel, BoundedTrySendReportsFullAndKeepsTheMessage) {
    // Capacity 1 with a move-only payload. `try_send` and `send_for` take an lvalue and move from
    // it only on `Sent`: `a` becomes null, while `b` survives `Full` and `Timeout`.
    auto [tx, rx] = make_channel<std::unique_ptr<int>>(1);
    auto a = std::make_unique<int>(1);
    auto b = std::make_unique<int>(2);
    EXPECT_EQ(tx.try_send(a), SendStatus::Sent);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(tx.try_send(b), SendStatus::Full);
    ASSERT_NE(b, nullptr); // untouched, so it can be offered elsewhere
    EXPECT_EQ(*b, 2);
    EXPECT_EQ(tx.send_for(b, 10ms), SendStatus::Timeout);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(**rx.recv(), 1);
    EXPECT_EQ(tx.try_send(b), SendStatus::Sent);
    EXPECT_EQ(**rx.recv(), 2);
}

TEST(Channel, BlockingSendWaitsForRoom) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.send(1), SendStatus::Sent);
    std::atomic<bool> second_sent{false};
    // The thread captures its own copy of `tx`, so the channel stays open while it runs; the 30ms
    // sleep lets it block on the full queue first.
    std::thread producer([&, tx = tx]() mutable {
        EXPECT_EQ(tx.send(2), SendStatus::Sent);
        second_sent = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(second_sent.load());
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    producer.join();
    EXPECT_TRUE(second_sent.load());
}

TEST(Channel, DroppingTheReceiverClosesForSendersAndWakesBlockedOnes) {
    auto [tx, rx] = make_channel<int>(1);
    ASSERT_EQ(tx.send(1), SendStatus::Sent);
    // The producer blocks on the full queue; `rx.reset()` must wake it with `Closed` instead of
    // leaving it waiting for room.
    std::thread producer([tx = tx]() mutable { EXPECT_EQ(tx.send(2), SendStatus::Closed); });
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(tx.is_open());
    rx.reset();
    producer.join();
    EXPECT_FALSE(tx.is_open());
    int v = 3;
    // With the receiver gone, every sending form reports `Closed`.
    EXPECT_EQ(tx.try_send(v), SendStatus::Closed);
    EXPECT_EQ(tx.send_for(v, 1ms), SendStatus::Closed);
    EXPECT_EQ(tx.send(4), SendStatus::Closed);
}

TEST(Channel, DroppingTheLastSenderWakesABlockedReceiver) {
    auto [tx, rx] = make_channel<int>(1);
    // The receiver is moved into the thread. Resetting the only sender must wake its blocked
    // `recv` with `nullopt`, or `join` hangs.
    std::thread consumer([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv(), std::nullopt); });
    std::this_thread::sleep_for(20ms);
    tx.reset();
    consumer.join();
}

TEST(Channel, RendezvousSendReturnsOnlyOnceTheMessageIsTaken) {
    // Capacity 0: a send completes only when a receiver takes the value, so with nobody receiving,
    // `try_send` says `Full` and `send_for` times out with `v` unchanged.
    auto [tx, rx] = make_channel<int>(0);
    int v = 1;
    // Nobody is receiving: a non-blocking or timed offer is not taken.
    EXPECT_EQ(tx.try_send(v), SendStatus::Full);
    EXPECT_EQ(tx.send_for(v, 10ms), SendStatus::Timeout);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty); // the timed-out offer was withdrawn

    std::atomic<bool> returned{false};
    std::thread producer([&, tx = tx]() mutable {
        // `send` blocks until the main thread's `recv` takes the 5, so `returned` stays false
        // through the sleep.
        EXPECT_EQ(tx.send(5), SendStatus::Sent);
        returned = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned.load()); // still waiting for the hand-off
    EXPECT_EQ(rx.recv(), 5);
    producer.join();
    EXPECT_TRUE(returned.load());
}

TEST(Channel, RendezvousSenderSeesClosedWhenTheReceiverLeaves) {
    auto [tx, rx] = make_channel<std::string>(0);
    // The blocked hand-off ends with `Closed` when the receiver is reset.
    std::thread producer([tx = tx]() mutable { EXPECT_EQ(tx.send("report"), SendStatus::Closed); });
    std::this_thread::sleep_for(20ms);
    rx.reset();
    producer.join();
}

TEST(Channel, RendezvousTrySendSucceedsWhileTheReceiverWaits) {
    auto [tx, rx] = make_channel<int>(0);
    // The consumer waits up to 5s. The main thread polls `try_send` up to 500 times, 1ms apart,
    // because `try_send` on a rendezvous channel succeeds only once the receiver is already
    // waiting.
    std::thread consumer([rx = std::move(rx)]() mutable { EXPECT_EQ(rx.recv_for(5s).value(), 9); });
    int v = 9;
    SendStatus status = SendStatus::Full;
    for (int i = 0; i < 500 && status == SendStatus::Full; ++i) {
        status = tx.try_send(v);
        if (status == SendStatus::Full) std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(status, SendStatus::Sent);
    consumer.join();
}

// The receiver's waits on the channel and a stop token together: a stop from
// another thread ends them long before their deadline even though a sender
// is alive, a message ends them with the message, and a stop requested
// already ends them at once, ahead of anything queued.
TEST(Channel, StopTokenWaitsWakeOnAStop) {
    auto [tx, rx] = make_channel<int>(std::nullopt);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // A 10-minute deadline means a prompt return can only come from the stop. `wait_until` returns
    // false for a stop.
    const auto deadline = Receiver<int>::Clock::now() + 10min;
    EXPECT_FALSE(rx.wait_until(deadline, stop.get_token()));
    EXPECT_LT(Receiver<int>::Clock::now(), deadline);
    stopper.join();
    // With the token stopped, `recv` returns `nullopt` even though the channel is still open.
    EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
    EXPECT_TRUE(tx.is_open());
}

TEST(Channel, StopTokenRecvWakesOnAStop) {
    auto [tx, rx] = make_channel<int>(std::nullopt);
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt); // hangs without the wake
    stopper.join();
}

TEST(Channel, StopTokenWaitsWakeOnAMessage) {
    auto [tx, rx] = make_channel<int>(std::nullopt);
    std::stop_source stop;
    std::thread sender([tx = tx]() mutable {
        std::this_thread::sleep_for(20ms);
        tx.send(4);
    });
    const auto deadline = Receiver<int>::Clock::now() + 10min;
    // `wait_until` returns true once a message is ready without taking it; the next `recv` then
    // yields the 4.
    EXPECT_TRUE(rx.wait_until(deadline, stop.get_token()));
    EXPECT_LT(Receiver<int>::Clock::now(), deadline);
    sender.join();
    EXPECT_EQ(rx.recv(stop.get_token()), 4);
    tx.reset();
    // `wait_until` also returns true once the channel is closed and empty, after which `recv`
    // gives `nullopt`.
    EXPECT_TRUE(rx.wait_until(deadline, stop.get_token())); // closed
    EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
}

TEST(Channel, StopTokenWaitsEndAtOnceWhenStoppedBefore) {
    auto [tx, rx] = make_channel<int>(std::nullopt);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(rx.wait_until(Receiver<int>::Clock::now() + 10min, stop.get_token()));
    tx.send(1);
    // An already-stopped token wins over the queued 1, which `try_recv` still finds afterwards.
    EXPECT_EQ(rx.recv(stop.get_token()), std::nullopt);
    EXPECT_EQ(rx.try_recv().value(), 1); // still queued
}

// Several producers through a small bounded channel: nothing is lost,
// duplicated or reordered within one producer.
TEST(Channel, ManyProducersOneConsumerUnderContention) {
    constexpr int producers = 4;
    constexpr int per_producer = 5000;
    // The same run is repeated for an unbounded queue, a bounded queue of 3 and a rendezvous
    // channel.
    for (std::optional<std::size_t> capacity :
         {std::optional<std::size_t>{}, std::optional<std::size_t>{3},
          std::optional<std::size_t>{0}}) {
        auto [tx, rx] = make_channel<std::pair<int, int>>(capacity);
        std::vector<std::thread> threads;
        for (int p = 0; p < producers; ++p) {
            // Each message is `(producer, sequence)`, and each thread owns a copy of `tx`. Because
            // the sending forms take `msg` by lvalue, a refused attempt leaves `msg` intact for
            // the retry loops.
            threads.emplace_back([p, tx = tx]() mutable {
                for (int i = 0; i < per_producer; ++i) {
                    std::pair<int, int> msg{p, i};
                    // Mix the three sending forms.
                    if (i % 3 == 0) {
                        ASSERT_EQ(tx.send(msg), SendStatus::Sent);
                    } else if (i % 3 == 1) {
                        while (tx.try_send(msg) != SendStatus::Sent)
                            std::this_thread::yield();
                    } else {
                        while (tx.send_for(msg, 1ms) != SendStatus::Sent) {
                        }
                    }
                }
            });
        }
        // Dropping the main thread's sender lets the channel close once every producer finishes;
        // otherwise the receive loop below would never end.
        tx.reset();
        std::vector<int> next(producers, 0);
        int total = 0;
        while (true) {
            // Receives alternate between a plain `recv` and `recv_for`, which is retried while it
            // times out. Both give `nullopt` only when the channel is closed and drained.
            auto msg = (total % 2) ? rx.recv() : [&]() -> std::optional<std::pair<int, int>> {
                auto r = rx.recv_for(50ms);
                while (!r && r.error() == RecvError::Timeout)
                    r = rx.recv_for(50ms);
                if (!r) return std::nullopt;
                return *r;
            }();
            if (!msg) break;
            // `next[p]` is the sequence expected from producer `p`, so any loss, duplicate or
            // reordering within one producer fails here. The total at the end catches anything
            // missing.
            ASSERT_EQ(msg->second, next[msg->first]) << "producer " << msg->first;
            ++next[msg->first];
            ++total;
        }
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(total, producers * per_producer);
    }
}

} // namespace
} // namespace zelk
