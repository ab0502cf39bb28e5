// Kernel launches on the emulated runtime.
//
// A grid is cut into blocks; the launching thread and a fixed pool of CPU
// threads take blocks one at a time until none is left. One block runs on one
// CPU thread: each of its threads is a fiber with its own stack, and
// the fibers take turns cooperatively. A fiber runs until it returns from the
// kernel or reaches __syncthreads; when every live fiber of the block waits at
// the barrier, all of them are released. So barriers order the block's memory
// accesses exactly as on the device, and a block's __shared__ data (per-thread
// storage of the CPU thread) is seen by all of its threads.

#include "cuda_emulation.hpp"
#include "emulated_faults.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define ZELK_EMULATION_ASAN 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define ZELK_EMULATION_TSAN 1
#endif

// Switches fibers: saves the callee-saved registers and the floating-point
// control words on the current stack, stores the stack pointer in *save_sp,
// then loads load_sp and restores the same frame from there. Everything else is
// caller-saved under the System V ABI, so the compiler has already spilled it.
// (The C library's swapcontext would also do this, but it makes a system call
// per switch to save the signal mask, and AddressSanitizer warns about it.)
extern "C" void zelk_emulation_fiber_switch(void** save_sp, void* load_sp);
asm(R"(
    .text
    .globl zelk_emulation_fiber_switch
    .type zelk_emulation_fiber_switch, @function
zelk_emulation_fiber_switch:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size zelk_emulation_fiber_switch, .-zelk_emulation_fiber_switch
    .section .note.GNU-stack,"",@progbits
    .text
)");

namespace zelk::emulation {

cudaError_t record_launch_error(cudaError_t error);
cudaError_t enter_launch();

namespace {

// Sanitizers need fiber stacks large enough for their instrumentation.
#if defined(ZELK_EMULATION_ASAN) || defined(ZELK_EMULATION_TSAN)
constexpr std::size_t fiber_stack_bytes = 1024 * 1024;
#else
constexpr std::size_t fiber_stack_bytes = 256 * 1024;
#endif
constexpr std::size_t guard_bytes = 4096;
constexpr unsigned max_threads_per_block = 1024;
constexpr std::size_t max_dynamic_shared_bytes = 99 * 1024;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "CUDA emulation: %s\n", what);
    std::abort();
}

// One fiber stack: reserved lazily (the pages are committed on first touch),
// with an inaccessible guard page below it so an overflow faults at once.
class FiberStack {
public:
    FiberStack() {
        void* p = mmap(nullptr, fiber_stack_bytes + guard_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) die("cannot map a fiber stack");
        if (mprotect(p, guard_bytes, PROT_NONE) != 0) die("cannot protect a fiber stack guard");
        base_ = static_cast<char*>(p);
    }
    ~FiberStack() { munmap(base_, fiber_stack_bytes + guard_bytes); }
    FiberStack(const FiberStack&) = delete;
    FiberStack& operator=(const FiberStack&) = delete;
    void* bottom() const { return base_ + guard_bytes; }
    char* top() const { return base_ + guard_bytes + fiber_stack_bytes; }

private:
    char* base_ = nullptr;
};

enum class FiberState { Runnable, AtBarrier, Finished };

struct Fiber {
    FiberStack stack;
    void* sp = nullptr; // saved stack pointer while the fiber is not running
    FiberState state = FiberState::Finished;
#if defined(ZELK_EMULATION_TSAN)
    void* tsan_fiber = nullptr;
#endif
};

// Everything one CPU thread needs to run blocks.
class BlockRunner {
public:
    ~BlockRunner() {
#if defined(ZELK_EMULATION_TSAN)
        for (auto& f : fibers_) {
            if (f->tsan_fiber != nullptr) __tsan_destroy_fiber(f->tsan_fiber);
        }
#endif
    }

    void run_block(dim3 block, uint3 block_index, std::size_t shared_bytes,
                   const std::function<void()>& body) {
        const unsigned count = block.x * block.y * block.z;
        while (fibers_.size() < count)
            fibers_.push_back(std::make_unique<Fiber>());
        if (shared_.size() < shared_bytes) shared_.resize(shared_bytes);
        body_ = &body;
        blockDim = block;
        blockIdx = block_index;
#if defined(ZELK_EMULATION_TSAN)
        scheduler_tsan_ = __tsan_get_current_fiber();
#endif
        for (unsigned i = 0; i < count; ++i) {
            Fiber& f = *fibers_[i];
            f.sp = initial_frame(f.stack.top());
            f.state = FiberState::Runnable;
#if defined(ZELK_EMULATION_TSAN)
            if (f.tsan_fiber == nullptr) f.tsan_fiber = __tsan_create_fiber(0);
#endif
        }
        // Round-robin until every fiber has returned; a pass in which nobody is
        // runnable but some wait at the barrier releases the barrier.
        unsigned finished = 0;
        while (finished < count) {
            for (unsigned i = 0; i < count; ++i) {
                Fiber& f = *fibers_[i];
                if (f.state != FiberState::Runnable) continue;
                threadIdx = uint3{i % block.x, (i / block.x) % block.y, i / (block.x * block.y)};
                running_ = i;
                switch_to(f);
                if (f.state == FiberState::Finished) ++finished;
            }
            // Each fiber ran until it returned or reached the barrier, so every
            // live fiber is now waiting: release them all.
            for (unsigned i = 0; i < count; ++i) {
                if (fibers_[i]->state == FiberState::AtBarrier)
                    fibers_[i]->state = FiberState::Runnable;
            }
        }
        body_ = nullptr;
    }

    void barrier() {
        if (body_ == nullptr) die("__syncthreads called outside a kernel");
        Fiber& f = *fibers_[running_];
        f.state = FiberState::AtBarrier;
        switch_back(f, false);
    }

    void* shared() { return shared_.data(); }

private:
    [[noreturn]] static void fiber_entry();

    // A frame that the switch routine "returns" from into fiber_entry: the
    // saved registers (zero), default floating-point control words, the entry
    // address, and a zero return address for fiber_entry itself, placed so
    // that its stack is aligned as after a call.
    static void* initial_frame(char* top) {
        auto* slot = reinterpret_cast<std::uint64_t*>(reinterpret_cast<std::uintptr_t>(top) &
                                                      ~std::uintptr_t{15});
        *--slot = 0; // fiber_entry's return address
        *--slot = reinterpret_cast<std::uint64_t>(&BlockRunner::fiber_entry);
        for (int i = 0; i < 6; ++i)
            *--slot = 0;                                // rbp rbx r12 r13 r14 r15
        *--slot = std::uint64_t{0x037F} << 32 | 0x1F80; // x87 control word, MXCSR
        return slot;
    }

    void switch_to(Fiber& f) {
#if defined(ZELK_EMULATION_ASAN)
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(&fake, f.stack.bottom(), fiber_stack_bytes);
#endif
#if defined(ZELK_EMULATION_TSAN)
        __tsan_switch_to_fiber(f.tsan_fiber, 0);
#endif
        zelk_emulation_fiber_switch(&scheduler_sp_, f.sp);
#if defined(ZELK_EMULATION_ASAN)
        __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
    }

    // From the running fiber back to the scheduler; `exiting` when the fiber
    // will never be resumed (its stack may be reused).
    void switch_back(Fiber& f, bool exiting) {
#if defined(ZELK_EMULATION_ASAN)
        void* fake = nullptr;
        __sanitizer_start_switch_fiber(exiting ? nullptr : &fake, scheduler_stack_bottom_,
                                       scheduler_stack_size_);
#endif
#if defined(ZELK_EMULATION_TSAN)
        __tsan_switch_to_fiber(scheduler_tsan_, 0);
#endif
        zelk_emulation_fiber_switch(&f.sp, scheduler_sp_);
        // Only a barrier wait comes back here.
#if defined(ZELK_EMULATION_ASAN)
        __sanitizer_finish_switch_fiber(fake, &scheduler_stack_bottom_, &scheduler_stack_size_);
#endif
        (void)exiting;
    }

    void after_start() {
#if defined(ZELK_EMULATION_ASAN)
        __sanitizer_finish_switch_fiber(nullptr, &scheduler_stack_bottom_, &scheduler_stack_size_);
#endif
    }

    std::vector<std::unique_ptr<Fiber>> fibers_;
    std::vector<unsigned char> shared_;
    const std::function<void()>* body_ = nullptr;
    void* scheduler_sp_ = nullptr;
    unsigned running_ = 0;
    const void* scheduler_stack_bottom_ = nullptr;
    std::size_t scheduler_stack_size_ = 0;
#if defined(ZELK_EMULATION_TSAN)
    void* scheduler_tsan_ = nullptr;
#endif
};

// The runner of the block this thread is running, leased from the runners
// below for that block's time.
thread_local BlockRunner* current_runner = nullptr;

BlockRunner& runner() {
    if (current_runner == nullptr) die("a kernel call outside a running block");
    return *current_runner;
}

// The runners that blocks are run on, at most `capacity` of them: a runner
// keeps a fiber stack per thread of its largest block, two memory mappings each
// (the stack and its guard page), so a runner per CPU thread that ever ran a
// block (every emulated GPU's worker, each with 1024-thread blocks) would pass
// the process's limit on mappings. A block waits for a free runner; more
// runners than the machine has cores add nothing.
class RunnerPool {
public:
    RunnerPool() : capacity_(std::max(8u, 2 * std::thread::hardware_concurrency())) {}

    BlockRunner* lease() {
        std::unique_lock lock(mutex_);
        freed_.wait(lock, [this] { return !idle_.empty() || created_ < capacity_; });
        if (idle_.empty()) {
            ++created_;
            all_.push_back(std::make_unique<BlockRunner>());
            return all_.back().get();
        }
        BlockRunner* r = idle_.back();
        idle_.pop_back();
        return r;
    }

    void give_back(BlockRunner* r) {
        {
            std::lock_guard lock(mutex_);
            idle_.push_back(r);
        }
        freed_.notify_one();
    }

private:
    const unsigned capacity_;
    std::mutex mutex_;
    std::condition_variable freed_;
    unsigned created_ = 0;                          // guarded by mutex_
    std::vector<std::unique_ptr<BlockRunner>> all_; // guarded by mutex_
    std::vector<BlockRunner*> idle_;                // guarded by mutex_
};

RunnerPool& runners() {
    static RunnerPool p;
    return p;
}

// Runs one block on a leased runner.
void run_leased(dim3 block, uint3 block_index, std::size_t shared_bytes,
                const std::function<void()>& body) {
    BlockRunner* r = runners().lease();
    current_runner = r;
    r->run_block(block, block_index, shared_bytes, body);
    current_runner = nullptr;
    runners().give_back(r);
}

void BlockRunner::fiber_entry() {
    BlockRunner& r = runner();
    r.after_start();
    (*r.body_)();
    Fiber& f = *r.fibers_[r.running_];
    f.state = FiberState::Finished;
    r.switch_back(f, true);
    die("a finished fiber was resumed");
}

// One launch in flight: blocks are claimed by index.
struct Grid {
    dim3 grid, block;
    std::size_t shared_bytes = 0;
    const std::function<void()>* body = nullptr;
    std::uint64_t total = 0;
    std::uint64_t next = 0; // guarded by the pool mutex
    std::uint64_t done = 0; // guarded by the pool mutex
};

void run_grid_block(const Grid& g, std::uint64_t index) {
    const uint3 block_index{static_cast<unsigned>(index % g.grid.x),
                            static_cast<unsigned>((index / g.grid.x) % g.grid.y),
                            static_cast<unsigned>(index / (std::uint64_t{g.grid.x} * g.grid.y))};
    run_leased(g.block, block_index, g.shared_bytes, *g.body);
}

class KernelPool {
public:
    KernelPool() {
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            workers_.emplace_back([this] { work(); });
    }
    ~KernelPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        work_ready_.notify_all();
        for (auto& w : workers_)
            w.join();
    }

    void run(Grid& g) {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(&g);
        }
        work_ready_.notify_all();
        // The launching thread works on its own grid too.
        for (;;) {
            std::uint64_t index = 0;
            {
                std::lock_guard lock(mutex_);
                if (!claim(g, index)) break;
            }
            run_grid_block(g, index);
            finish(g);
        }
        std::unique_lock lock(mutex_);
        grid_done_.wait(lock, [&] { return g.done == g.total; });
    }

private:
    // Takes the next block of `g`; drops `g` from the queue once every block is taken.
    bool claim(Grid& g, std::uint64_t& index) {
        if (g.next >= g.total) return false;
        index = g.next++;
        if (g.next == g.total) std::erase(queue_, &g);
        return true;
    }

    void finish(Grid& g) {
        std::lock_guard lock(mutex_);
        if (++g.done == g.total) grid_done_.notify_all();
    }

    void work() {
        for (;;) {
            Grid* g = nullptr;
            std::uint64_t index = 0;
            {
                std::unique_lock lock(mutex_);
                work_ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
                if (stopping_) return;
                g = queue_.front();
                claim(*g, index);
            }
            run_grid_block(*g, index);
            finish(*g);
        }
    }

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable grid_done_;
    std::deque<Grid*> queue_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

KernelPool& pool() {
    static KernelPool p;
    return p;
}

} // namespace

void* dynamic_shared_memory() { return runner().shared(); }

void launch_kernel(dim3 grid, dim3 block, std::size_t shared_bytes, cudaStream_t,
                   const std::function<void()>& thread_body) {
    if (enter_launch() != cudaSuccess) return;
    const std::uint64_t threads = std::uint64_t{block.x} * block.y * block.z;
    const std::uint64_t blocks = std::uint64_t{grid.x} * grid.y * grid.z;
    if (threads == 0 || threads > max_threads_per_block || blocks == 0 || grid.y > 65535 ||
        grid.z > 65535 || block.z > 64) {
        record_launch_error(cudaErrorInvalidConfiguration);
        return;
    }
    if (shared_bytes > max_dynamic_shared_bytes) {
        record_launch_error(cudaErrorInvalidValue);
        return;
    }
    Grid g;
    g.grid = grid;
    g.block = block;
    g.shared_bytes = shared_bytes;
    g.body = &thread_body;
    g.total = blocks;
    pool().run(g);
}

} // namespace zelk::emulation

void __syncthreads() { zelk::emulation::runner().barrier(); }
