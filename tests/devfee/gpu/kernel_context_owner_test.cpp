// The owner of a kernel context: what it creates it releases, once, including
// after a move; a failed creation reports the CUDA error and owns nothing.

#include "devfee/gpu/kernel_context.hpp"
#include "devfee/gpu/kernel_host_tables.hpp"
#include "emulation/emulated_faults.hpp"

#include <gtest/gtest.h>

#include "kernel_tables.hpp"

#include <optional>
#include <utility>

namespace zelk {
namespace {

using namespace zelk::emulation;

const KernelHostTables& tables() { return test::host_tables(); }

TEST(KernelContextOwner, ReleasesWhatItCreatedExactlyOnceAcrossMoves) {
    ScopedEmulatedFaults scope;
    set_device_count(2);
    const RuntimeCounters before = runtime_counters();
    {
        auto created = KernelContext::create(1, tables());
        ASSERT_TRUE(created) << created.error().full_text();
        KernelContext first = std::move(*created);
        ASSERT_NE(first.get(), nullptr);
        EXPECT_EQ(created->get(), nullptr); // the moved-from owner holds nothing
        EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations + 1);

        auto other = KernelContext::create(0, tables());
        ASSERT_TRUE(other);
        ZelkCudaContext* const handle = other->get();
        first = std::move(*other); // releases device 1's context, takes device 0's
        EXPECT_EQ(first.get(), handle);
        EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations + 1);
        EXPECT_EQ(runtime_counters().live_events, before.live_events + 2);
    }
    EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations);
    EXPECT_EQ(runtime_counters().live_events, before.live_events);
}

TEST(KernelContextOwner, FailedCreationCarriesTheCudaError) {
    ScopedEmulatedFaults scope;
    set_device_count(1);
    const RuntimeCounters before = runtime_counters();
    const auto created = KernelContext::create(1, tables());
    ASSERT_FALSE(created);
    EXPECT_TRUE(created.error().full_text().starts_with("CUDA error 101"))
        << created.error().full_text();
    EXPECT_EQ(runtime_counters().live_allocations, before.live_allocations);
}

} // namespace
} // namespace zelk
