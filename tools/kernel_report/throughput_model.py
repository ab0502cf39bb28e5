"""Throughput model of search_kernel on one GPU: every limit, and the one that binds.

Input: the SASS instruction counts of one nonce (full opcodes with modifiers, on
the per-nonce path as kernel_report counts it), the kernel's stack bytes per
thread, and a description of what each memory instruction reads (the table
layouts, see Layout below). Output: for each limit the cycles per warp-nonce on
one SM (a warp-nonce is one nonce in each of the 32 lanes of a warp), and the
nonces per second that limit allows on the reference GPU.

Every SM runs its warps on four sub-partitions (SMSPs). The limits:
  issue      each SMSP issues one warp instruction per clock;
  FMA pipe   IMAD and its variants (16 lanes per SMSP: 2 clocks a warp
             instruction; IMAD.WIDE and IMAD.HI 4 clocks);
  ALU pipe   logic, shifts, byte permutes, integer adds and compares (16 lanes
             per SMSP: 2 clocks a warp instruction);
  L1/shared  the SM's L1 data path returns one 128-byte wavefront per clock,
             for shared and for global and local memory alike; a gather
             needs as many wavefronts as its bank conflicts or cache lines ask;
  L2         the bytes that miss L1, against the GPU's L2 bandwidth;
  DRAM       the bytes that miss L2 (the tables stay resident in L2), against
             the GPU's memory bandwidth.
The four SMSPs share the SM's L1, L2 and DRAM share; pipes and issue are per
SMSP, so their cycles count a quarter on the SM. Memory latency is taken as
hidden (32 resident warps per SM at 2 blocks of 512 threads), so the binding
limit is the largest.

Sources of the rates (named; nothing is fetched):
  [PG]   NVIDIA CUDA C++ Programming Guide, "Arithmetic Instructions" throughput
         table: for compute capability 8.6 and 8.9, 32-bit integer multiply and
         multiply-add 64 results per clock per SM; 32-bit bitwise AND/OR/XOR,
         shifts, compare and integer add 64 per clock per SM. Section
         "Compute Capability 8.x", shared memory: unified L1/shared of 128 KB per
         SM with shared-memory carveouts of 0, 8, 16, 32, 64 or 100 KB, and 1 KB
         of shared memory reserved by the system per resident block. Section
         "Shared Memory" (5.x and later): 32 banks, each 32 bits wide per clock.
  [NCU]  NVIDIA Nsight Compute Kernel Profiling Guide, memory tables: a wavefront
         is the unit of work the L1 data stage processes per cycle (128 bytes);
         a warp-wide 64-bit shared access takes at least two.
  [GA102] NVIDIA Ampere GA102 GPU Architecture whitepaper (2020): RTX 3090 has 82
         SMs, 1695 MHz boost, 936 GB/s GDDR6X, 6 MB L2; 128 KB L1/shared per SM;
         four partitions per SM, each with one warp scheduler dispatching one
         warp instruction per clock.
  [AD102] NVIDIA Ada GPU Architecture whitepaper (2022): RTX 4090 has 128 SMs,
         2520 MHz boost, 1008 GB/s, 72 MB L2; same SM organisation and 128 KB
         L1/shared per SM.
  [GB202] NVIDIA RTX Blackwell GPU Architecture whitepaper (2025): RTX 5090 has
         170 SMs, 2407 MHz boost, 1792 GB/s GDDR7, 96 MB L2, 128 KB L1/shared per
         SM. It also states that the INT32 units are unified with the FP32
         cores; if that doubles IMAD throughput on sm_120, the FMA-pipe figure
         below is pessimistic for that architecture (we keep Ada's rate, see
         below).
  [AB22] H. Abdelkhalik, Y. Arafa, N. Santhi, A. Badawy, "Demystifying the Nvidia
         Ampere Architecture through Microbenchmarking and Instruction-level
         Analysis", IEEE HPEC 2022: per-instruction SASS measurements on Ampere;
         with the review in our issue tracker it is the source we rely on for
         IMAD.WIDE issuing at half the rate of IMAD (two passes of the FMA-heavy
         pipe). IMAD.HI, which also produces the upper half of the 64-bit
         product, is counted the same way (an assumption on the safe side).
  [JIA]  Z. Jia, M. Maggioni, B. Staiger, D. P. Scarpazza, "Dissecting the NVIDIA
         Volta GPU Architecture via Microbenchmarking" (2018) and Z. Jia et al.,
         "Dissecting the NVIDIA Turing T4 GPU via Microbenchmarking" (2019): L1
         and shared memory deliver 128 bytes per clock per SM; L1 lines of 128
         bytes in 32-byte sectors, which are the unit of L2 traffic.
  [CNC]  Chips and Cheese, published microbenchmark articles on GA102 and AD102
         GeForce cards: measured L2 read bandwidth about 2.3 TB/s (RTX 3090) and
         about 5.0 TB/s (RTX 4090). NVIDIA publishes no L2 bandwidth for these
         parts; these two are approximate (take them as +-25%). For the RTX 5090
         we know of no published figure and scale the RTX 4090's bytes per clock
         per SM to its SM count and clock (an assumption).
"""

import math
import random
from dataclasses import dataclass

WARP = 32
SMSP_PER_SM = 4  # [GA102] [AD102] [GB202]


@dataclass(frozen=True)
class Gpu:
    name: str
    sms: int
    clock_hz: float
    dram_bytes_per_s: float  # [GA102] [AD102] [GB202]
    l2_bytes_per_s: float  # [CNC] (approximate)
    l1_shared_bytes: int = 128 * 1024  # per SM [GA102] [AD102] [GB202]
    # Shared-memory carveouts the driver chooses from [PG]; for 12.0 the guide
    # gives the same 100 KB maximum per SM, and we assume the same steps.
    carveouts_kb: tuple = (0, 8, 16, 32, 64, 100)
    reserved_shared_per_block: int = 1024  # [PG]
    # Per SMSP: clocks a warp instruction occupies each pipe [PG]: 64 results
    # per clock per SM = 16 lanes per SMSP = 2 clocks per warp instruction.
    alu_clocks: float = 2.0
    fma_clocks: float = 2.0
    fma_wide_clocks: float = 4.0  # IMAD.WIDE / IMAD.HI at half rate [AB22]
    # L1 data path: one 128-byte wavefront per clock per SM [JIA] [NCU].
    l1_wavefronts_per_clock: float = 1.0


GPUS = {
    "86": Gpu("NVIDIA GeForce RTX 3090 (sm_86)", 82, 1.695e9, 936e9, 2.3e12),
    "89": Gpu("NVIDIA GeForce RTX 4090 (sm_89)", 128, 2.520e9, 1008e9, 5.0e12),
    # L2: the RTX 4090's 5.0e12 / (128 SMs x 2.52 GHz) = 15.5 bytes per clock per SM,
    # at 170 SMs x 2.407 GHz (assumption, see [CNC]).
    "120": Gpu("NVIDIA GeForce RTX 5090 (sm_120)", 170, 2.407e9, 1792e9,
               5.0e12 / (128 * 2.520e9) * 170 * 2.407e9),
}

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
    row      bytes one lookup position can reach (a random entry of it per lane)
    entry    bytes of one entry
    footprint  bytes of all the tables these loads read (for the L1 hit estimate)
    """
    opcode: str
    space: str
    table: str
    row: int
    entry: int
    footprint: int


@dataclass(frozen=True)
class Layout:
    """The memory side of a kernel: its gathers and its launch's shared memory."""
    gathers: tuple
    shared_bytes_per_block: int = 36864
    blocks_per_sm: int = 2
    threads_per_block: int = 512


def shared_carveout(gpu, layout):
    need = layout.blocks_per_sm * (layout.shared_bytes_per_block + gpu.reserved_shared_per_block)
    for kb in gpu.carveouts_kb:
        if kb * 1024 >= need:
            return kb * 1024
    raise ValueError("the launch's shared memory does not fit an SM")


def evaluate(gpu, counts, stack_bytes, layout):
    """Limits in SM clocks per warp-nonce, and the details behind them."""
    issue = fma = alu = 0.0
    memory = {}
    for opcode, n in counts.items():
        f = family(opcode)
        issue += n
        if f in FMA_OPS:
            fma += n * (gpu.fma_wide_clocks if is_half_rate_imad(opcode) else gpu.fma_clocks)
        elif f in ALU_OPS:
            alu += n * gpu.alu_clocks
        elif f in MEMORY_OPS:
            memory[opcode] = memory.get(opcode, 0) + n

    carveout = shared_carveout(gpu, layout)
    l1_bytes = gpu.l1_shared_bytes - carveout
    resident_threads = layout.blocks_per_sm * layout.threads_per_block
    # What competes for L1: the global tables the gathers read and every resident
    # thread's local memory (the stack frame). Random reuse over a footprint F in
    # a cache of C bytes hits about C / F of the time once F exceeds C.
    global_footprint = sum({g.table: g.footprint for g in layout.gathers if g.space == "global"}.values())
    local_footprint = stack_bytes * resident_threads
    footprint = global_footprint + local_footprint
    hit = 1.0 if footprint <= l1_bytes else l1_bytes / footprint

    wavefronts = 0.0
    l2_bytes = 0.0
    rows = []
    by_opcode = {g.opcode: g for g in layout.gathers}
    for opcode, n in sorted(memory.items()):
        f = family(opcode)
        g = by_opcode.get(opcode)
        if g is not None and g.space == "shared":
            w = shared_gather_wavefronts(g.row // g.entry, g.entry)
            wavefronts += n * w
            rows.append((opcode, n, f"{g.table}: {g.row}-byte rows of {g.entry}-byte entries, "
                                    f"{w:.2f} wavefronts each (bank conflicts included)"))
        elif g is not None and g.space == "global":
            lines = global_gather_lines(g.row, g.entry, 128)
            sectors = global_gather_lines(g.row, g.entry, 32)
            # The data stage returns at most 128 bytes per wavefront to the lanes.
            w = max(lines, WARP * g.entry / 128)
            wavefronts += n * w
            l2_bytes += n * sectors * 32 * (1 - hit)
            rows.append((opcode, n, f"{g.table}: {lines:.1f} lines, {sectors:.1f} sectors per gather, "
                                    f"{w:.1f} wavefronts, L1 hit {hit:.0%}"))
        elif f in ("LDL", "STL"):
            # Local memory is interleaved by lane: a warp access is contiguous.
            bytes_ = WARP * access_bytes(opcode)
            w = bytes_ / 128
            wavefronts += n * w
            l2_bytes += n * bytes_ * (1 - hit) * (2 if f == "STL" else 1)  # a store miss is written back
            rows.append((opcode, n, f"local memory, {w:.0f} wavefronts each, L1 hit {hit:.0%}"))
        elif f == "LDS":
            raise ValueError(f"{opcode}: a shared load that the layout does not describe")
        elif f == "LDG":
            raise ValueError(f"{opcode}: a global load that the layout does not describe")
        else:
            # Constant-cache reads (uniform index) and the rare candidate stores:
            # an issue slot, no L1 wavefront worth counting.
            rows.append((opcode, n, "issue slot only"))

    per_sm_clock_l2 = gpu.l2_bytes_per_s / (gpu.sms * gpu.clock_hz)
    per_sm_clock_dram = gpu.dram_bytes_per_s / (gpu.sms * gpu.clock_hz)
    limits = {
        "issue": issue / SMSP_PER_SM,
        "FMA pipe": fma / SMSP_PER_SM,
        "ALU pipe": alu / SMSP_PER_SM,
        "L1/shared wavefronts": wavefronts / gpu.l1_wavefronts_per_clock,
        "L2 bandwidth": l2_bytes / per_sm_clock_l2,
        # Every table fits L2 many times over: only compulsory traffic reaches DRAM,
        # and per nonce that is nothing measurable.
        "DRAM bandwidth": 0.0 / per_sm_clock_dram,
    }
    binding = max(limits, key=limits.get)
    rate = gpu.sms * gpu.clock_hz * WARP / limits[binding]
    return {
        "limits": limits,
        "binding": binding,
        "rate": rate,
        "carveout": carveout,
        "l1_bytes": l1_bytes,
        "footprint": footprint,
        "hit": hit,
        "l2_bytes": l2_bytes,
        "rows": rows,
        "raw": {"issue": issue, "fma": fma, "alu": alu, "wavefronts": wavefronts},
    }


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
