// One streaming multiprocessor running the search kernel's per-nonce SASS path:
// a small cycle-level simulation that sees what the static per-pipe bound does
// not, namely dependencies, latencies and the phases of a nonce that load
// different pipes (the S-boxes the integer pipes, the linear layers the shared
// memory data path).
//
// Input (written by kernel_report.py, see sm_cycle_sim.py): the distinct
// instructions of the path with their pipe, their registers and what they
// access, then the path as a sequence of instruction ids. Parameters (rates,
// latencies, cache size) come on the command line as key=value.
//
// The machine:
//   - 4 sub-partitions (SMSPs), warps w assigned to SMSP w % 4; each SMSP issues
//     at most one warp instruction per clock, from the warp it issued last if
//     that one is ready, otherwise from the oldest ready warp (greedy then
//     oldest).
//   - A warp instruction is ready when every register it reads or writes is
//     ready (a scoreboard per warp; no operand forwarding beyond the fixed
//     latency) and its pipe on the SMSP is free. The ALU and FMA pipes are
//     occupied for their clocks per warp instruction; memory instructions go
//     to the SM's one L1/shared data path (one 128-byte wavefront per clock)
//     through a queue of bounded depth; a full queue stalls the issue.
//   - Shared gathers cost the wavefronts of a random draw of one entry per
//     lane from the row the instruction reads (bank conflicts included).
//   - Local and global accesses look up a sector-granular LRU model of the L1
//     left beside the shared memory; misses queue for the SM's share of the L2
//     bandwidth and return after the L2 latency. Stores write through. At most
//     miss_slots load sectors are outstanding per SM; a miss beyond them waits
//     for the earliest to return, and the L1 data path waits with it.
//   - Branches and calls stall their warp for a few clocks.
// Output: the cycles for every warp to run `nonces` nonces, and the counters
// behind them, one key=value per line.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <list>
#include <map>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

enum Pipe { NONE = 0, ALU = 1, FMA = 2, FMA_WIDE = 3 };
enum Memory {
    NO_MEMORY = 0,
    SHARED = 1,
    LOCAL_LOAD = 2,
    LOCAL_STORE = 3,
    GLOBAL_GATHER = 4,
    CONSTANT = 5,
    BRANCH = 6
};

struct Instruction {
    int pipe = NONE;
    int memory = NO_MEMORY;
    int a = 0; // shared/global: entries in the row; local: bytes per lane
    int b = 0; // shared/global: bytes per entry; local: byte offset in the frame, -1 if unknown
    std::vector<int> dst, src;
};

struct Params {
    int smsps = 4, warps_per_smsp = 8, nonces = 2;
    double alu_clocks = 2, fma_clocks = 2, wide_clocks = 4;
    int alu_latency = 5, fma_latency = 5, wide_latency = 6, lds_latency = 28, l1_latency = 34,
        l2_latency = 250, constant_latency = 8, branch_latency = 6, mio_depth = 32,
        miss_slots = 256;
    int scheduler = 0; // 0 greedy then oldest, 1 loose round robin
    double l2_bytes_per_clock = 15.0;
    long l1_sectors = 896;
    long global_rows = 32; // rows of the global table the gathers pick from
    int stack_bytes = 128;
    unsigned seed = 1;
};

// An LRU set of 32-byte sectors.
class SectorLru {
public:
    explicit SectorLru(long capacity) : capacity_(capacity) {}
    // True on a hit; the sector becomes the most recent either way.
    bool touch(std::uint64_t sector) {
        auto it = where_.find(sector);
        if (it != where_.end()) {
            order_.splice(order_.begin(), order_, it->second);
            return true;
        }
        order_.push_front(sector);
        where_[sector] = order_.begin();
        if ((long)order_.size() > capacity_) {
            where_.erase(order_.back());
            order_.pop_back();
        }
        return false;
    }

private:
    long capacity_;
    std::list<std::uint64_t> order_;
    std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> where_;
};

// Wavefronts of a warp-wide gather of one random entry per lane from a row of
// `entries` entries of `bytes` bytes: lanes are served in groups (a half-warp for
// 8-byte entries), each bank returns one distinct 32-bit word per wavefront and
// equal words are broadcast.
int shared_wavefronts(std::mt19937& rng, int entries, int bytes) {
    const int group = bytes >= 16 ? 8 : bytes == 8 ? 16 : 32;
    const int words = bytes / 4 > 0 ? bytes / 4 : 1;
    int total = 0;
    for (int g = 0; g < 32 / group; ++g) {
        int per_bank[32] = {};
        int seen[32];
        int n = 0;
        int worst = 0;
        for (int l = 0; l < group; ++l) {
            const int e = (int)(rng() % (unsigned)entries);
            bool dup = false;
            for (int k = 0; k < n; ++k)
                dup = dup || seen[k] == e;
            if (dup) continue;
            seen[n++] = e;
            const int bank = (e * words) % 32;
            worst = std::max(worst, ++per_bank[bank]);
        }
        total += worst;
    }
    return total;
}

struct Warp {
    std::size_t pc = 0; // index into the repeated path
    int nonce = 0;
    long stall_until = 0;
    std::vector<long> ready; // per register
    bool done = false;
    long finished = 0;
};

bool read_input(const char* path, std::vector<Instruction>& table, std::vector<int>& path_ids,
                int& registers) {
    std::ifstream in(path);
    if (!in) return false;
    std::string tag;
    registers = 0;
    while (in >> tag) {
        if (tag == "I") {
            Instruction ins;
            int id, nd, ns;
            in >> id >> ins.pipe >> ins.memory >> ins.a >> ins.b >> nd;
            ins.dst.resize(nd);
            for (int& r : ins.dst) {
                in >> r;
                registers = std::max(registers, r + 1);
            }
            in >> ns;
            ins.src.resize(ns);
            for (int& r : ins.src) {
                in >> r;
                registers = std::max(registers, r + 1);
            }
            if ((int)table.size() <= id) table.resize(id + 1);
            table[id] = ins;
        } else if (tag == "T") {
            long n;
            in >> n;
            path_ids.resize(n);
            for (int& x : path_ids)
                in >> x;
        } else {
            return false;
        }
    }
    return !path_ids.empty();
}

void set_param(Params& p, const std::string& key, const std::string& value) {
    const double v = std::atof(value.c_str());
    std::map<std::string, int*> ints = {
        {"smsps", &p.smsps},
        {"warps_per_smsp", &p.warps_per_smsp},
        {"nonces", &p.nonces},
        {"alu_latency", &p.alu_latency},
        {"fma_latency", &p.fma_latency},
        {"wide_latency", &p.wide_latency},
        {"lds_latency", &p.lds_latency},
        {"l1_latency", &p.l1_latency},
        {"l2_latency", &p.l2_latency},
        {"constant_latency", &p.constant_latency},
        {"branch_latency", &p.branch_latency},
        {"mio_depth", &p.mio_depth},
        {"miss_slots", &p.miss_slots},
        {"stack_bytes", &p.stack_bytes},
        {"scheduler", &p.scheduler},
    };
    if (auto it = ints.find(key); it != ints.end()) {
        *it->second = (int)v;
    } else if (key == "alu_clocks") {
        p.alu_clocks = v;
    } else if (key == "fma_clocks") {
        p.fma_clocks = v;
    } else if (key == "wide_clocks") {
        p.wide_clocks = v;
    } else if (key == "l2_bytes_per_clock") {
        p.l2_bytes_per_clock = v;
    } else if (key == "l1_sectors") {
        p.l1_sectors = (long)v;
    } else if (key == "global_rows") {
        p.global_rows = (long)v;
    } else if (key == "seed") {
        p.seed = (unsigned)v;
    } else {
        std::fprintf(stderr, "sm_cycle_sim: unknown parameter %s\n", key.c_str());
        std::exit(2);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: sm_cycle_sim TRACE [key=value ...]\n");
        return 2;
    }
    Params p;
    for (int i = 2; i < argc; ++i) {
        const std::string kv = argv[i];
        const auto eq = kv.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "sm_cycle_sim: expected key=value, got %s\n", argv[i]);
            return 2;
        }
        set_param(p, kv.substr(0, eq), kv.substr(eq + 1));
    }
    std::vector<Instruction> table;
    std::vector<int> path;
    int registers = 0;
    if (!read_input(argv[1], table, path, registers)) {
        std::fprintf(stderr, "sm_cycle_sim: cannot read %s\n", argv[1]);
        return 2;
    }

    std::mt19937 rng(p.seed);
    SectorLru l1(p.l1_sectors);
    const int warps = p.smsps * p.warps_per_smsp;
    std::vector<Warp> warp(warps);
    for (auto& w : warp)
        w.ready.assign(registers, 0);
    // Pipe free times per SMSP; the SM's L1 data path and L2 link.
    std::vector<double> alu_free(p.smsps, 0), fma_free(p.smsps, 0);
    double l1_free = 0, l2_free = 0;
    std::vector<int> last(p.smsps, -1);
    long issued = 0, shared_wavefronts_total = 0, l1_accesses = 0, l1_hits = 0;
    double l2_bytes = 0;
    double alu_busy = 0, fma_busy = 0; // pipe clocks, summed over the SMSPs
    double l1_busy = 0;                // wavefronts
    long stall_dependency = 0, stall_pipe = 0, stall_mio = 0, idle = 0;
    int finished = 0;
    long now = 0;

    // L1 lookups of the sectors an access touches; returns the cycle its data is
    // back, and queues misses (and written-through stores) on the L2 link.
    // Outstanding load misses: the cycles their sectors come back. A miss waits for a
    // free slot, and the L1 data path (shared loads too) waits with it.
    std::priority_queue<double, std::vector<double>, std::greater<double>> in_flight;
    double miss_slot_wait = 0;
    auto memory_access = [&](double start, const std::vector<std::uint64_t>& sectors,
                             bool store) -> double {
        long misses = 0;
        for (auto s : sectors) {
            ++l1_accesses;
            if (l1.touch(s))
                ++l1_hits;
            else
                ++misses;
        }
        const long to_l2 = store ? (long)sectors.size() : misses;
        double back = start + p.l1_latency;
        if (!store && misses > 0) {
            double slot = start;
            while (!in_flight.empty() && in_flight.top() <= start)
                in_flight.pop();
            for (long need = (long)in_flight.size() + misses - p.miss_slots;
                 need > 0 && !in_flight.empty(); --need) {
                slot = std::max(slot, in_flight.top());
                in_flight.pop();
            }
            if (slot > start) {
                miss_slot_wait += slot - start;
                l1_free = std::max(l1_free, slot);
                start = slot;
            }
        }
        if (to_l2 > 0) {
            const double begin = std::max(start, l2_free);
            l2_free = begin + to_l2 * 32.0 / p.l2_bytes_per_clock;
            l2_bytes += to_l2 * 32.0;
            if (!store && misses > 0) {
                back = l2_free + p.l2_latency;
                for (long k = 0; k < misses; ++k)
                    in_flight.push(back);
            }
        }
        return back;
    };

    std::vector<std::uint64_t> sectors;
    while (finished < warps) {
        for (int sp = 0; sp < p.smsps; ++sp) {
            int chosen = -1;
            bool any_active = false, saw_dep = false, saw_pipe = false, saw_mio = false;
            auto try_warp = [&](int wi) -> bool {
                Warp& w = warp[wi];
                if (w.done) return false;
                any_active = true;
                if (w.stall_until > now) {
                    saw_dep = true;
                    return false;
                }
                const Instruction& ins = table[path[w.pc]];
                for (int r : ins.src)
                    if (w.ready[r] > now) {
                        saw_dep = true;
                        return false;
                    }
                for (int r : ins.dst)
                    if (w.ready[r] > now) {
                        saw_dep = true;
                        return false;
                    }
                if ((ins.pipe == ALU && alu_free[sp] > now) ||
                    ((ins.pipe == FMA || ins.pipe == FMA_WIDE) && fma_free[sp] > now)) {
                    saw_pipe = true;
                    return false;
                }
                if ((ins.memory >= SHARED && ins.memory <= GLOBAL_GATHER) &&
                    l1_free - now > p.mio_depth) {
                    saw_mio = true;
                    return false;
                }
                return true;
            };
            if (p.scheduler == 0) {
                // Greedy then oldest: the warp issued last, else the lowest-numbered ready one.
                if (last[sp] >= 0 && try_warp(last[sp])) chosen = last[sp];
                for (int wi = sp; chosen < 0 && wi < warps; wi += p.smsps)
                    if (wi != last[sp] && try_warp(wi)) chosen = wi;
            } else {
                // Loose round robin: the first ready warp after the one issued last.
                const int first = last[sp] < 0 ? sp : last[sp] + p.smsps;
                for (int k = 0; chosen < 0 && k < p.warps_per_smsp; ++k) {
                    const int wi = sp + ((first - sp) / p.smsps + k) % p.warps_per_smsp * p.smsps;
                    if (try_warp(wi)) chosen = wi;
                }
            }
            if (chosen < 0) {
                if (any_active) {
                    if (saw_mio)
                        ++stall_mio;
                    else if (saw_pipe)
                        ++stall_pipe;
                    else if (saw_dep)
                        ++stall_dependency;
                    else
                        ++idle;
                }
                continue;
            }
            last[sp] = chosen;
            Warp& w = warp[chosen];
            const Instruction& ins = table[path[w.pc]];
            ++issued;
            long ready = now + 1;
            switch (ins.pipe) {
            case ALU:
                alu_free[sp] = now + p.alu_clocks;
                alu_busy += p.alu_clocks;
                ready = now + p.alu_latency;
                break;
            case FMA:
                fma_free[sp] = now + p.fma_clocks;
                fma_busy += p.fma_clocks;
                ready = now + p.fma_latency;
                break;
            case FMA_WIDE:
                fma_free[sp] = now + p.wide_clocks;
                fma_busy += p.wide_clocks;
                ready = now + p.wide_latency;
                break;
            default:
                break;
            }
            switch (ins.memory) {
            case SHARED: {
                const int wf = shared_wavefronts(rng, ins.a, ins.b);
                shared_wavefronts_total += wf;
                const double start = std::max<double>(now, l1_free);
                l1_free = start + wf;
                l1_busy += wf;
                ready = (long)(l1_free + p.lds_latency);
                break;
            }
            case LOCAL_LOAD:
            case LOCAL_STORE: {
                // Local memory interleaves the 4-byte words of the frame across the
                // warp's lanes: word k of the warp's frame is one 128-byte line.
                int offset = ins.b;
                if (offset < 0) offset = (int)(rng() % (unsigned)(p.stack_bytes / 16)) * 16;
                sectors.clear();
                const int words = std::max(1, ins.a / 4);
                for (int k = 0; k < words; ++k) {
                    const std::uint64_t line =
                        ((std::uint64_t)chosen * p.stack_bytes / 4 + offset / 4 + k);
                    for (int s = 0; s < 4; ++s)
                        sectors.push_back((1ull << 62) | (line * 4 + s));
                }
                const double start = std::max<double>(now, l1_free);
                l1_free = start + words; // one 128-byte wavefront per word
                l1_busy += words;
                const double back = memory_access(start, sectors, ins.memory == LOCAL_STORE);
                if (ins.memory == LOCAL_LOAD) ready = (long)back;
                break;
            }
            case GLOBAL_GATHER: {
                // One random row of the table, one random entry of it per lane.
                const std::uint64_t row = rng() % (std::uint64_t)p.global_rows;
                const int per_sector = std::max(1, 32 / ins.b);
                const int row_sectors = ins.a * ins.b / 32;
                sectors.clear();
                std::vector<int> lines;
                for (int l = 0; l < 32; ++l) {
                    const int e = (int)(rng() % (unsigned)ins.a);
                    const std::uint64_t s = row * row_sectors + e / per_sector;
                    bool seen = false;
                    for (auto x : sectors)
                        seen = seen || x == s;
                    if (!seen) sectors.push_back(s);
                    const int line = (int)(s / 4);
                    bool seen_line = false;
                    for (int x : lines)
                        seen_line = seen_line || x == line;
                    if (!seen_line) lines.push_back(line);
                }
                const double start = std::max<double>(now, l1_free);
                const double wf = std::max<double>(lines.size(), 32.0 * ins.b / 128);
                l1_free = start + wf;
                l1_busy += wf;
                ready = (long)memory_access(start, sectors, false);
                break;
            }
            case CONSTANT:
                ready = now + p.constant_latency;
                break;
            case BRANCH:
                w.stall_until = now + p.branch_latency;
                break;
            default:
                break;
            }
            for (int r : ins.dst)
                w.ready[r] = ready;
            if (++w.pc == path.size()) {
                w.pc = 0;
                if (++w.nonce == p.nonces) {
                    w.done = true;
                    w.finished = now + 1;
                    ++finished;
                }
            }
        }
        ++now;
    }
    long last_finish = 0, first_finish = now;
    for (auto& w : warp) {
        last_finish = std::max(last_finish, w.finished);
        first_finish = std::min(first_finish, w.finished);
    }
    std::printf("cycles=%ld\n", last_finish);
    std::printf("first_warp_done=%ld\n", first_finish);
    std::printf("warp_nonces=%d\n", warps * p.nonces);
    std::printf("issued=%ld\n", issued);
    std::printf("shared_wavefronts=%ld\n", shared_wavefronts_total);
    std::printf("l1_accesses=%ld\n", l1_accesses);
    std::printf("l1_hits=%ld\n", l1_hits);
    std::printf("l2_bytes=%.0f\n", l2_bytes);
    std::printf("miss_slot_wait=%.0f\n", miss_slot_wait);
    std::printf("stall_dependency=%ld\n", stall_dependency);
    std::printf("stall_pipe=%ld\n", stall_pipe);
    std::printf("stall_mio=%ld\n", stall_mio);
    std::printf("idle=%ld\n", idle);
    std::printf("alu_busy=%.0f\n", alu_busy);
    std::printf("fma_busy=%.0f\n", fma_busy);
    std::printf("l1_busy=%.0f\n", l1_busy);
    return 0;
}
