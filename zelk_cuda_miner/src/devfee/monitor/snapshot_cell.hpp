#pragma once
// The latest published RunSnapshot. One writer (the run's scheduler thread)
// publishes immutable snapshots; any number of readers (the API server's
// workers) take the latest. A reader holds its own reference, so a snapshot
// lives as long as someone still writes it out, and neither side ever waits
// for the other beyond the copy of one pointer.
//
// A mutex guards that pointer rather than std::atomic<std::shared_ptr>: g++
// 12's version keeps the pointer beside a lock bit of its own making, which
// ThreadSanitizer cannot see and reports as a race. Held for a reference-count
// step only, the mutex costs the writer nothing it could notice.

#include <memory>
#include <mutex>

#include "devfee/monitor/run_snapshot.hpp"

namespace zelk {

class SnapshotCell {
public:
    void publish(std::shared_ptr<const RunSnapshot> snapshot) {
        {
            std::lock_guard lock(mutex_);
            latest_.swap(snapshot);
        }
        // The previous snapshot, now in `snapshot`, is freed here, outside
        // the lock, when this was its last reference.
    }
    void publish(RunSnapshot snapshot) {
        publish(std::make_shared<const RunSnapshot>(std::move(snapshot)));
    }

    // The last published snapshot; null before the first.
    [[nodiscard]] std::shared_ptr<const RunSnapshot> latest() const {
        std::lock_guard lock(mutex_);
        return latest_;
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RunSnapshot> latest_;
};

} // namespace zelk
