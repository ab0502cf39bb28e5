"""Throughput model of search_kernel on one GPU: every limit, the one that binds, and
how far the figure can be trusted.

Input: the per-nonce SASS path (kernel_report extracts it: the instructions one
nonce executes, in order), the kernel's stack bytes per thread, and a
description of what each table load reads (the layouts, see Layout below).
Output, per architecture:
  - the static per-pipe bound: for each limit the SM clocks per warp-nonce (a
    warp-nonce is one nonce in each of the 32 lanes of a warp) and the
    nonces per second it allows on the reference GPU; the largest binds. This
    assumes that the phases of a nonce which load different pipes (the S-boxes
    the FMA and ALU pipes, the linear layers the shared data path) overlap
    perfectly across warps, and that no latency shows. It is an upper bound
    on the rates below.
  - the cycle simulation (sm_cycle_sim.cpp): one SM running the same path in
    32 warps with register dependencies, per-pipe occupancy, a warp scheduler
    and shared wavefronts drawn per access. It shows what the static bound
    hides.
  - a low / likely / high estimate: high is the static bound under the
    optimistic end of every rate (perfect overlap); likely is the simulation
    under the likely rates, the mean of two warp schedulers; low is the
    simulation under the pessimistic end, the worse scheduler. Likely and low
    also lose the launch's last, partial wave of blocks (the runtime sizes a
    launch to about 30 ms; see wave_efficiency).

The limits of the static bound. Every SM runs its warps on four sub-partitions
(SMSPs):
  issue      each SMSP issues one warp instruction per clock;
  FMA pipe   IMAD and its variants (16 lanes per SMSP: 2 clocks a warp
             instruction; IMAD.WIDE and IMAD.HI: see the assumptions);
  ALU pipe   logic, shifts, byte permutes, integer adds and compares (16 lanes
             per SMSP: 2 clocks a warp instruction);
  L1/shared  the SM's L1 data path returns one 128-byte wavefront per clock,
             for shared and for global and local memory alike; a gather needs
             as many wavefronts as its bank conflicts or cache lines ask, per
             the row it reads (a row of 16 8-byte entries is conflict-free: 2
             wavefronts; a row of 64: about 4.9);
  L2         the bytes that miss L1 (and local stores, written through),
             against the SM's share of the L2 bandwidth;
  L1 misses  the load sectors that miss L1 wait one L2 latency each, and the
             SM keeps at most `miss_slots` of them outstanding (Little's law:
             misses x latency / slots clocks); while the slots are full the L1
             data path, shared loads included, waits with them;
  DRAM       the bytes that miss L2: the tables stay resident in L2, nothing.
Pipes and issue are per SMSP, so their clocks count a quarter on the SM.

The L1 hit rate of local memory. Every resident thread has its stack frame;
local memory interleaves the frames' words across a warp's lanes, so the frames
of all resident threads occupy (resident threads x frame bytes) of L1 whenever
they are all in use, as the rounds use them. At the likely and low ends a local
access hits with the share of that footprint the L1 left beside the shared
carveout holds, min(1, L1 left / footprint): reuse spans all warps' frames, and
a frame word is touched again only after every other warp has touched its own
(assumption: no hot subset survives). The high end takes the access-weighted
estimate below, which credits the most-used words.

The L1 hit rate of the tables (and the high end's local one). The L1 left
beside the launch's shared carveout holds the global tables' sectors and the
stack frames of every resident thread. They are
not equally hot: the static bound weights each 32-byte sector by how often the
per-nonce path touches it and applies the characteristic-time approximation of
an LRU cache (H. Che, Y. Tung, Z. Wang, "Hierarchical Web caching systems:
modeling, design and experimental results", IEEE JSAC 20(7), 2002): with
access rates r_i, the time T that fills the cache, sum_i (1 - exp(-r_i T)) =
capacity, gives sector i the hit rate 1 - exp(-r_i T). Stack slots read
through a computed address (the parked S-box state) count as spread evenly
over the frame. The simulation instead runs a sector-granular LRU on the
interleaved accesses of its 32 warps; both figures are printed. Neither
models the L1's set associativity or its line allocation (128-byte lines of
four sectors).

Sources, and what each really shows (nothing is fetched):
  [PG]   NVIDIA CUDA C++ Programming Guide, "Arithmetic Instructions" throughput
         table: for compute capability 8.6 and 8.9, 32-bit integer multiply and
         multiply-add 64 results per clock per SM (16 lanes per SMSP: 2 clocks a
         warp instruction); 32-bit bitwise operations, shifts, compare and add 64
         per clock per SM. The table does not list the 64-bit-result forms
         (IMAD.WIDE, IMAD.HI), nor separate entries for 12.0. Section "Compute
         Capability 8.x": unified L1/shared of 128 KB per SM with shared
         carveouts of 0, 8, 16, 32, 64 or 100 KB and 1 KB per resident block
         reserved by the system; "Shared Memory": 32 banks of 32 bits.
  [NCU]  NVIDIA Nsight Compute Kernel Profiling Guide: a wavefront is the unit
         of work the L1 data stage processes per cycle; a warp-wide 64-bit shared
         access takes at least two.
  [GA102] NVIDIA Ampere GA102 whitepaper (2020): RTX 3090: 82 SMs, 1695 MHz boost,
         936 GB/s, 6 MB L2, 128 KB L1/shared per SM, four SMSPs each issuing one
         warp instruction per clock, 16 INT32 lanes per SMSP.
  [AD102] NVIDIA Ada whitepaper (2022): RTX 4090: 128 SMs, 2520 MHz boost,
         1008 GB/s, 72 MB L2, the same SM organisation.
  [GB202] NVIDIA RTX Blackwell whitepaper (2025): RTX 5090: 170 SMs, 2407 MHz
         boost, 1792 GB/s, 96 MB L2, 128 KB L1/shared per SM, and INT32 units
         unified with the FP32 cores. It does not say which integer operations
         gain issue rate from that; see the assumptions.
  [AB22] H. Abdelkhalik et al., "Demystifying the Nvidia Ampere Architecture
         through Microbenchmarking and Instruction-level Analysis", IEEE HPEC
         2022: measures SASS instruction latencies on the A100 (GA100, sm_80):
         a few clocks for integer operations, a few tens for shared loads. It
         measures latency, not issue rate, and not on GA102/AD102; the
         latencies the simulation uses are assumptions of that order (below),
         not its figures.
  [JIA]  Z. Jia et al., "Dissecting the NVIDIA Volta GPU Architecture via
         Microbenchmarking" (2018) and "Dissecting the NVIDIA Turing T4 GPU via
         Microbenchmarking" (2019): L1 and shared memory deliver 128 bytes per
         clock per SM; L1 lines of 128 bytes in 32-byte sectors, the unit of L2
         traffic; on those parts L1 hits take about 30 clocks and L2 hits
         about 190.
  [CNC]  Chips and Cheese microbenchmark articles on GA102 and AD102 GeForce
         cards: L2 read bandwidth about 2.3 TB/s (RTX 3090) and about 5.0 TB/s
         (RTX 4090), read off their plots: +-25%.

Assumptions (not measured by any source above; each has a range, see RATES):
  - IMAD.WIDE and IMAD.HI occupy the FMA pipe twice as long as IMAD (likely and
    low end), or as long (high end).
  - sm_120: the unified INT32/FP32 cores double the integer issue rate of the
    FMA and ALU pipes (high end) or change nothing against Ada (likely, low).
  - The RTX 5090's L2 bandwidth: the RTX 4090's bytes per clock per SM scaled to
    its SMs and clock, +-40%.
  - Latencies of the simulation: ALU and IMAD 4-6 clocks, IMAD.WIDE one more,
    shared loads 23-33, L1 hits 30-40, L2 hits 200-300 (the orders of magnitude
    of [AB22] and [JIA] on neighbouring parts, not measured on these); a taken branch, call or return
    stalls its warp 6 clocks; the MIO queue in front of the data path holds 32
    clocks of wavefronts.
  - Local stores write through to L2 and allocate in L1; they take no miss slot.
  - The L1 keeps 128 / 256 / 512 sector misses outstanding per SM (low / likely /
    high); NVIDIA documents no figure for these parts.
  - The warp scheduler of an SMSP: greedy-then-oldest (keep issuing from the
    last warp while it is ready) and loose round robin bracket what the
    hardware does, which NVIDIA does not document. Greedy scheduling lets
    some warps run far ahead, so a block's last warps run alone at its end;
    round robin keeps the warps together and the pipes fuller.
"""

import math
import random
from dataclasses import dataclass

WARP = 32
SMSP_PER_SM = 4  # [GA102] [AD102] [GB202]
ENDS = ("low", "likely", "high")


@dataclass(frozen=True)
class Gpu:
    name: str
    sms: int
    clock_hz: float
    dram_bytes_per_s: float  # [GA102] [AD102] [GB202]
    l2_bytes_per_s: float  # [CNC] (approximate), the likely figure
    l1_shared_bytes: int = 128 * 1024  # per SM [GA102] [AD102] [GB202]
    # Shared-memory carveouts the driver chooses from [PG]; for 12.0 the guide
    # gives the same 100 KB maximum per SM, and we assume the same steps.
    carveouts_kb: tuple = (0, 8, 16, 32, 64, 100)
    reserved_shared_per_block: int = 1024  # [PG]
    l1_wavefronts_per_clock: float = 1.0  # [JIA] [NCU]


GPUS = {
    "86": Gpu("NVIDIA GeForce RTX 3090 (sm_86)", 82, 1.695e9, 936e9, 2.3e12),
    "89": Gpu("NVIDIA GeForce RTX 4090 (sm_89)", 128, 2.520e9, 1008e9, 5.0e12),
    # L2: the RTX 4090's 5.0e12 / (128 SMs x 2.52 GHz) = 15.5 bytes per clock per SM,
    # at 170 SMs x 2.407 GHz (assumption).
    "120": Gpu("NVIDIA GeForce RTX 5090 (sm_120)", 170, 2.407e9, 1792e9,
               5.0e12 / (128 * 2.520e9) * 170 * 2.407e9),
}

# The rates and latencies at each end: (low, likely, high). Pipe occupancies are
# clocks per warp instruction per SMSP; l2_factor scales the GPU's L2 bandwidth.
_COMMON = {
    "alu_clocks": (2, 2, 2),  # [PG] [GA102]
    "fma_clocks": (2, 2, 2),  # [PG]
    "wide_clocks": (4, 4, 2),  # assumption: IMAD.WIDE/IMAD.HI two passes, or one
    "l2_factor": (0.75, 1.0, 1.25),  # [CNC] +-25%
    "alu_latency": (6, 5, 4),  # assumption, order of [AB22]
    "fma_latency": (6, 5, 4),
    "wide_latency": (7, 6, 5),
    "lds_latency": (33, 28, 23),  # assumption, order of [AB22] [JIA]
    "l1_latency": (40, 34, 30),  # [JIA], assumption for these parts
    "l2_latency": (300, 250, 200),  # [JIA], assumption for these parts
    # Sector misses the L1 of one SM keeps outstanding (its miss-status registers);
    # NVIDIA does not document the figure for these parts: assumption.
    "miss_slots": (128, 256, 512),
}
RATES = {
    "86": dict(_COMMON),
    "89": dict(_COMMON),
    # Unified INT32/FP32 [GB202]: integer issue doubled at the high end (assumption),
    # and the scaled L2 bandwidth +-40% (assumption).
    "120": dict(_COMMON, alu_clocks=(2, 2, 1), fma_clocks=(2, 2, 1), wide_clocks=(4, 4, 2),
                l2_factor=(0.6, 1.0, 1.4)),
}

# What drives each end, for the printout.
END_NOTES = {
    "low": "cycle simulation at the pessimistic end: IMAD.WIDE half rate, long latencies, L2 -25%",
    "likely": "cycle simulation at the likely rates",
    "high": "static bound (perfect overlap of the phases) with IMAD.WIDE at full rate, L2 +25%",
}
END_NOTES_120 = {
    "low": END_NOTES["low"] + " (-40% on sm_120), integer pipes as on Ada",
    "likely": END_NOTES["likely"] + ", integer pipes as on Ada",
    "high": END_NOTES["high"] + " (+40% on sm_120), integer pipes at twice Ada's rate",
}


def rates(arch, end):
    return {k: v[ENDS.index(end)] for k, v in RATES[arch].items()}


def end_note(arch, end):
    return (END_NOTES_120 if arch == "120" else END_NOTES)[end]


# Opcode families by pipe (Ampere/Ada SASS). Uniform-datapath (U*), branch and
# convergence instructions take an issue slot only.
ALU_OPS = {"LOP3", "LOP", "SHF", "IADD3", "ISETP", "SEL", "PRMT", "LEA", "FLO", "POPC", "IABS", "IMNMX",
           "VIMNMX", "PLOP3", "BMSK", "SGXT", "BREV", "IADD", "MOV", "P2R", "R2P", "CS2R", "S2R"}
FMA_OPS = {"IMAD", "IMUL", "IDP", "IMADSP"}
MEMORY_OPS = {"LDG", "LDS", "LDL", "STL", "STG", "STS", "LDC", "ATOMG", "ATOM", "RED", "LD", "ST", "LDSM"}


def family(opcode):
    return opcode.split(".")[0]


def is_half_rate_imad(opcode):
    parts = opcode.split(".")
    return parts[0] == "IMAD" and ("WIDE" in parts or "HI" in parts)


def access_bytes(opcode):
    """Bytes per lane of a load or store from its width modifier (32-bit if none)."""
    for width, size in ((".128", 16), (".64", 8), (".U16", 2), (".S16", 2), (".U8", 1), (".S8", 1)):
        if width in opcode:
            return size
    return 4


# ---- gathers -------------------------------------------------------------------------
# Expected figures of a warp-wide gather where every lane reads one random entry of a
# table row (the entries one lookup position can reach). Computed once by sampling
# with a fixed seed, so the report is reproducible.

_SAMPLES = 20000


def _sampled(key, fn):
    cache = _sampled.__dict__.setdefault("cache", {})
    if key not in cache:
        rng = random.Random(0x5EED)
        cache[key] = sum(fn(rng) for _ in range(_SAMPLES)) / _SAMPLES
    return cache[key]


def shared_gather_wavefronts(row_entries, entry_bytes):
    """Wavefronts of a warp-wide shared gather of `entry_bytes`-byte entries from a row of
    `row_entries` consecutive entries [PG] [NCU]: lanes are served a half-warp at a time
    for 8-byte entries (a quarter-warp for 16-byte ones); within a group, each bank
    serves one distinct 32-bit word per wavefront and equal addresses are broadcast."""
    lanes_per_group = {4: 32, 8: 16, 16: 8}[entry_bytes]
    words = entry_bytes // 4

    def one(rng):
        total = 0
        for _ in range(WARP // lanes_per_group):
            per_bank = {}
            for _ in range(lanes_per_group):
                e = rng.randrange(row_entries)
                bank = (e * words) % 32
                per_bank.setdefault(bank, set()).add(e)
            total += max(len(s) for s in per_bank.values())
        return total

    return _sampled(("shared", row_entries, entry_bytes), one)


def global_gather_lines(row_bytes, entry_bytes, unit):
    """Expected distinct `unit`-byte lines or sectors a warp-wide gather touches."""
    entries = row_bytes // entry_bytes
    per_unit = max(1, unit // entry_bytes)

    def one(rng):
        return len({rng.randrange(entries) // per_unit for _ in range(WARP)})

    return _sampled(("global", row_bytes, entry_bytes, unit), one)


@dataclass(frozen=True)
class Gather:
    """What one kind of table load in the per-nonce path reads.

    opcode   the SASS opcode it appears as (e.g. "LDS.64", "LDG.E.64.CONSTANT")
    space    "shared" or "global"
    table    name of the table (for the printout)
    row      bytes of a row: the entries one lookup position can reach (a random
             entry of it per lane)
    entry    bytes of one entry
    footprint  bytes of all the tables these loads read
    rows     entries of each row of one table, in address order, when they differ
             (a short last field); empty when every row has row / entry entries
    table_bytes  bytes of one table (the period of `rows` in the address space)
    """
    opcode: str
    space: str
    table: str
    row: int
    entry: int
    footprint: int
    rows: tuple = ()
    table_bytes: int = 0

    def entries_at(self, offset):
        """Entries of the row a load at this immediate byte offset reads."""
        if not self.rows:
            return self.row // self.entry
        return self.rows[(offset % self.table_bytes) // self.row]


@dataclass(frozen=True)
class Layout:
    """The memory side of a kernel: its gathers and its launch's shared memory."""
    gathers: tuple
    shared_bytes_per_block: int = 36864
    blocks_per_sm: int = 2
    threads_per_block: int = 512


def gather_for(layout, opcode):
    for g in layout.gathers:
        if g.opcode == opcode:
            return g
    raise ValueError(f"{opcode}: a table load that the layout does not describe")


def shared_carveout(gpu, layout):
    need = layout.blocks_per_sm * (layout.shared_bytes_per_block + gpu.reserved_shared_per_block)
    for kb in gpu.carveouts_kb:
        if kb * 1024 >= need:
            return kb * 1024
    raise ValueError("the launch's shared memory does not fit an SM")


# ---- the per-nonce path's memory accesses -------------------------------------------

def memory_profile(path_ops, layout, offset_of):
    """Counts of the path's memory instructions by what they read.

    path_ops: (opcode, operands) of each instruction of the path (repeats included);
    offset_of(operands) -> (base register, immediate offset) of the address.
    Returns {(opcode, kind, key): count}: kind "shared" with key the row's entries,
    "global" with key the row's entries, "local" with key the byte offset in the
    frame (None when the address is computed), "other" with key None."""
    profile = {}
    for opcode, operands in path_ops:
        f = family(opcode)
        if f not in MEMORY_OPS:
            continue
        if f == "LDS":
            _, imm = offset_of(operands)
            key = (opcode, "shared", gather_for(layout, opcode).entries_at(imm or 0))
        elif f == "LDG":
            g = gather_for(layout, opcode)
            key = (opcode, "global", g.row // g.entry)
        elif f in ("LDL", "STL"):
            base, imm = offset_of(operands)
            key = (opcode, "local", imm if base == "R1" else None)
        else:
            key = (opcode, "other", None)
        profile[key] = profile.get(key, 0) + 1
    return profile


def lru_hit_rates(rates_by_item, capacity):
    """Per-item hit rates of an LRU cache of `capacity` items under independent
    references with the given rates (Che's approximation). rates_by_item:
    {item: (rate, multiplicity)} for `multiplicity` items of that rate."""
    total_items = sum(m for _, m in rates_by_item.values())
    if total_items <= capacity:
        return {k: 1.0 for k in rates_by_item}

    def filled(t):
        return sum(m * (1 - math.exp(-r * t)) for r, m in rates_by_item.values())

    lo, hi = 0.0, 1.0
    while filled(hi) < capacity:
        hi *= 2
    for _ in range(100):
        mid = (lo + hi) / 2
        if filled(mid) < capacity:
            lo = mid
        else:
            hi = mid
    return {k: 1 - math.exp(-r * hi) for k, (r, _) in rates_by_item.items()}


def l1_estimate(gpu, layout, profile, stack_bytes):
    """Sector hit rates of the L1 left beside the shared carveout, weighted by access
    frequency: (hit rate of the global tables, hit rate of each local slot, overall)."""
    carveout = shared_carveout(gpu, layout)
    l1_bytes = gpu.l1_shared_bytes - carveout
    warps = layout.blocks_per_sm * layout.threads_per_block // WARP
    frame_words = max(1, stack_bytes // 4)
    # Rates in sector accesses per warp-nonce of every resident warp.
    items = {}
    global_sectors = 0.0
    table_sector_count = 0
    for (opcode, kind, key), n in profile.items():
        if kind == "global":
            g = gather_for(layout, opcode)
            global_sectors += n * global_gather_lines(g.row, g.entry, 32)
            table_sector_count = max(table_sector_count, g.footprint // 32)
    if table_sector_count:
        items["table"] = (warps * global_sectors / table_sector_count, table_sector_count)
    word_rate = [0.0] * frame_words
    for (opcode, kind, key), n in profile.items():
        if kind != "local":
            continue
        words = max(1, access_bytes(opcode) // 4)
        if key is None:
            for w in range(frame_words):
                word_rate[w] += n * words / frame_words
        else:
            for w in range(key // 4, min(frame_words, key // 4 + words)):
                word_rate[w] += n
    for w, r in enumerate(word_rate):
        if r > 0:
            # A word of the frame is one 128-byte line of the warp: four sectors, per warp.
            items[("word", w)] = (r, 4 * warps)
    hits = lru_hit_rates(items, l1_bytes // 32)
    weight = sum(r * m for r, m in items.values())
    overall = sum(hits[k] * r * m for k, (r, m) in items.items()) / weight if weight else 1.0
    word_hit = {w: hits.get(("word", w), 1.0) for w in range(frame_words)}
    return hits.get("table", 1.0), word_hit, overall, carveout, l1_bytes


def frame_footprint(layout, stack_bytes):
    """Bytes of L1 the stack frames of every resident thread occupy."""
    return layout.blocks_per_sm * layout.threads_per_block * stack_bytes


def footprint_hit_rate(l1_bytes, layout, stack_bytes):
    """Hit rate of a local access when reuse spans every resident frame."""
    footprint = frame_footprint(layout, stack_bytes)
    return min(1.0, l1_bytes / footprint) if footprint else 1.0


def evaluate(gpu, arch, end, counts, profile, stack_bytes, layout):
    """The static per-pipe bound at one end of the rates: limits in SM clocks per
    warp-nonce, the binding one, and the details behind them."""
    r = rates(arch, end)
    issue = fma = alu = 0.0
    for opcode, n in counts.items():
        f = family(opcode)
        issue += n
        if f in FMA_OPS:
            fma += n * (r["wide_clocks"] if is_half_rate_imad(opcode) else r["fma_clocks"])
        elif f in ALU_OPS:
            alu += n * r["alu_clocks"]

    table_hit, word_hit, overall_hit, carveout, l1_bytes = l1_estimate(gpu, layout, profile, stack_bytes)
    frame_words = max(1, stack_bytes // 4)
    frame_hit = footprint_hit_rate(l1_bytes, layout, stack_bytes)
    by_footprint = end != "high"
    wavefronts = 0.0
    l2_bytes = 0.0
    miss_sectors = 0.0
    rows = []
    local = {}
    for (opcode, kind, key), n in sorted(profile.items(), key=lambda kv: (kv[0][0], kv[0][1], str(kv[0][2]))):
        if kind == "shared":
            g = gather_for(layout, opcode)
            w = shared_gather_wavefronts(key, g.entry)
            wavefronts += n * w
            rows.append((opcode, n, f"{g.table}: rows of {key} {g.entry}-byte entries, "
                                    f"{w:.2f} wavefronts each (bank conflicts included)"))
        elif kind == "global":
            g = gather_for(layout, opcode)
            lines = global_gather_lines(g.row, g.entry, 128)
            sectors = global_gather_lines(g.row, g.entry, 32)
            # The data stage returns at most 128 bytes per wavefront to the lanes.
            w = max(lines, WARP * g.entry / 128)
            wavefronts += n * w
            l2_bytes += n * sectors * 32 * (1 - table_hit)
            miss_sectors += n * sectors * (1 - table_hit)
            rows.append((opcode, n, f"{g.table}: {lines:.1f} lines, {sectors:.1f} sectors per gather, "
                                    f"{w:.1f} wavefronts, L1 hit {table_hit:.0%}"))
        elif kind == "local":
            # Local memory is interleaved by lane: a warp access is contiguous.
            words = max(1, access_bytes(opcode) // 4)
            bytes_ = WARP * access_bytes(opcode)
            wavefronts += n * bytes_ / 128
            if by_footprint:
                hit = frame_hit
            elif key is None:
                hit = sum(word_hit.values()) / frame_words
            else:
                span = [word_hit.get(x, 1.0) for x in range(key // 4, key // 4 + words)]
                hit = sum(span) / len(span)
            agg = local.setdefault(opcode, [0, 0.0])
            agg[0] += n
            if family(opcode) == "STL":
                l2_bytes += n * bytes_  # written through
            else:
                l2_bytes += n * bytes_ * (1 - hit)
                miss_sectors += n * bytes_ / 32 * (1 - hit)
                agg[1] += n * hit
        else:
            # Constant-cache reads (uniform index) and the rare candidate stores:
            # an issue slot, no L1 wavefront worth counting.
            rows.append((opcode, n, "issue slot only"))

    for opcode, (n, hits) in sorted(local.items()):
        w = WARP * access_bytes(opcode) / 128
        if family(opcode) == "STL":
            rows.append((opcode, n, f"local store, {w:.0f} wavefronts each, written through to L2"))
        else:
            how = ("the frames' footprint against the L1" if by_footprint
                   else "access-weighted over its stack slots")
            rows.append((opcode, n, f"local load, {w:.0f} wavefronts each, L1 hit {hits / n:.0%} ({how})"))
    rows.sort(key=lambda row: row[0])
    per_sm_clock_l2 = gpu.l2_bytes_per_s * r["l2_factor"] / (gpu.sms * gpu.clock_hz)
    limits = {
        "issue": issue / SMSP_PER_SM,
        "FMA pipe": fma / SMSP_PER_SM,
        "ALU pipe": alu / SMSP_PER_SM,
        "L1/shared wavefronts": wavefronts / gpu.l1_wavefronts_per_clock,
        "L2 bandwidth": l2_bytes / per_sm_clock_l2,
        "L1 miss slots": miss_sectors * r["l2_latency"] / r["miss_slots"],
        # Every table fits L2 many times over: only compulsory traffic reaches DRAM,
        # and per nonce that is nothing measurable.
        "DRAM bandwidth": 0.0,
    }
    binding = max(limits, key=limits.get)
    return {
        "limits": limits,
        "binding": binding,
        "cycles": limits[binding],
        "rate": rate_of(gpu, limits[binding]),
        "carveout": carveout,
        "l1_bytes": l1_bytes,
        "hit": overall_hit,
        "frame_hit": frame_hit,
        "frame_footprint": frame_footprint(layout, stack_bytes),
        "local_bytes": sum(n * access_bytes(op) for (op, kind, _), n in profile.items() if kind == "local"),
        "miss_sectors": miss_sectors,
        "table_hit": table_hit,
        "l2_bytes": l2_bytes,
        "l2_bytes_per_clock": per_sm_clock_l2,
        "rows": rows,
    }


def wave_efficiency(gpu, layout, rate, target_s, max_batch, nonces_per_thread, half_wave_time, worst):
    """The share of a launch's time that its last, partial wave does not waste.

    The runtime sizes a launch to take about target_s (at most max_batch nonces);
    blocks run in waves of SMs x blocks per SM. A launch holds n = k + f waves'
    worth of nonces. A last wave of at most half a wave puts one block on each SM
    and takes half_wave_time (a full wave's time being 1: the simulation with one
    block per SM); a larger one takes a full wave's time. Where f falls moves with
    the batch size, so the likely figure averages over f, the low one takes the
    worst f. Returns (efficiency, n)."""
    wave = gpu.sms * layout.blocks_per_sm * layout.threads_per_block * nonces_per_thread
    n = min(rate * target_s, max_batch) / wave
    k = math.floor(n)
    if worst:
        eff = min(k / (k + half_wave_time) if k else 1.0, (k + 0.5) / (k + 1))
    else:
        eff = (k + 0.5) / (k + 0.5 * half_wave_time + 0.5)
    return eff, n


def whole_wave_efficiency(gpu, layout, rate, target_s, max_batch, nonces_per_thread):
    """The same share for a runtime that sizes each launch to a whole number of waves
    (at least one): no partial last wave, 1.0, once the ~30 ms target holds a wave;
    below one wave the launch is one partial wave as before. Returns (efficiency, n)."""
    wave = gpu.sms * layout.blocks_per_sm * layout.threads_per_block * nonces_per_thread
    n = min(rate * target_s, max_batch) / wave
    return (1.0 if n >= 1 else n), max(1.0, round(n))


def rate_of(gpu, cycles):
    return gpu.sms * gpu.clock_hz * WARP / cycles if cycles > 0 else math.inf


def describe(gpu, result, indent="    "):
    lines = []
    for name, cycles in result["limits"].items():
        mark = "  <- binds" if name == result["binding"] else ""
        rate = rate_of(gpu, cycles)
        shown = "unbounded" if math.isinf(rate) else f"{rate / 1e6:9.2f} Mnonce/s"
        lines.append(f"{indent}{name:<22} {cycles:12.0f} SM clocks per warp-nonce  {shown}{mark}")
    return lines
