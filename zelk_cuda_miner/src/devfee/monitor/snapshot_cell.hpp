#pragma once
// The latest published RunSnapshot. One writer (the run's scheduler thread)
// publishes immutable snapshots; any number of readers (the API server's
// workers) take the latest. A reader holds its own reference, so a snapshot
// lives as long as someone still writes it out, and neither side ever waits
// for the other beyond the swap of one pointer.

#include <atomic>
#include <memory>

#include "devfee/monitor/run_snapshot.hpp"

namespace zelk {

class SnapshotCell {
public:
    void publish(std::shared_ptr<const RunSnapshot> snapshot) {
        latest_.store(std::move(snapshot), std::memory_order_release);
    }
    void publish(RunSnapshot snapshot) {
        publish(std::make_shared<const RunSnapshot>(std::move(snapshot)));
    }

    // The last published snapshot; null before the first.
    [[nodiscard]] std::shared_ptr<const RunSnapshot> latest() const {
        return latest_.load(std::memory_order_acquire);
    }

private:
    std::atomic<std::shared_ptr<const RunSnapshot>> latest_;
};

} // namespace zelk
