#!/usr/bin/env python3
"""Kernel report: what the search kernel costs on each GPU architecture.

For each architecture of the cuda build (cuda/cuda_architectures.txt) it
compiles the CUDA unit (cuda/zelk_reference.cu) to machine code and prints the
kernel's registers and spill bytes, and the SASS instructions it executes per
nonce, read from the disassembly of the per-nonce path. From those counts and
the layout of the tables the kernel reads, the throughput model
(throughput_model.py) gives every limit (issue, FMA and ALU pipes, L1/shared
wavefronts, L2 and DRAM bandwidth), the one that binds and the nonces per
second it allows on the architecture's reference GPU. The same model is
applied to a saved baseline (baseline_counts.json: the counts of an earlier
kernel), so that a change shows as old against new.

The disassemblers come from the PyPI packages nvidia-cuda-cuobjdump and
nvidia-cuda-nvdisasm, installed into a virtual environment under the build
folder on first use. nvcc is taken from PATH or /usr/local/cuda/bin.

Counting the per-nonce path. The SASS of search_kernel is cut into basic
blocks and its loops are found from the back edges. The kernel's loops are, by
construction of its source (see cuda/search_kernel.cuh and device_math.cuh):
    the nonce loop (one iteration per nonce)
      the permutation loop (3 iterations)
        full rounds 0..3 (4), partial rounds 4..61 (58), full rounds 62..65 (4)
The report checks that the disassembly has exactly this nesting and then
counts one iteration of the nonce loop: the cheapest path from its head back
to its head (the path of a nonce that is not a candidate), where each inner
loop counts as its trip count times the cheapest path through its own body.
Predicated instructions count as executed.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import venv
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
import sm_cycle_sim as sim  # noqa: E402
import throughput_model as model  # noqa: E402

KERNEL = "_Z13search_kernel11ZelkCudaJobP14ZelkCudaResult"
ROOT = Path(__file__).resolve().parents[2]


def read_architectures(path=ROOT / "cuda" / "cuda_architectures.txt"):
    """The architectures of the cuda build: the same file the root CMakeLists.txt reads."""
    arches = [line.strip() for line in path.read_text().splitlines() if re.fullmatch(r"\s*[0-9]+\s*", line)]
    if not arches:
        fail(f"no architectures in {path}")
    return arches


PACKAGES = ["nvidia-cuda-cuobjdump", "nvidia-cuda-nvdisasm"]

# The loops of the per-nonce path as the source writes them: (name, trip count,
# inner loops in address order). The nonce loop counts once: one nonce.
FULL_ROUNDS = ("full rounds", 4, [("full-round S-boxes", 4, [])])
LOOP_MODEL = ("nonce", 1, [("permutation", 3, [FULL_ROUNDS, ("partial rounds", 58, []), FULL_ROUNDS])])

# The memory side of the kernel in cuda/search_kernel.cuh: what each table load of
# the per-nonce path reads. Keep in step with the kernel's tables.
CURRENT_LAYOUT = model.Layout(gathers=(
    # Eight rows of 256 entries per constant (16 KB), six constants in one block's 96 KB.
    model.Gather(opcode="LDS.64", space="shared", table="byte tables K0..K3, TWO, FOUR", row=2048, entry=8,
                 footprint=6 * 8 * 2048),
), shared_bytes_per_block=98304, blocks_per_sm=1, threads_per_block=1024)
# The layout of the two kernels the outside simulator ran (commits e984288 and 15bf023):
# 6-bit tables, eleven rows per constant (5632 bytes), ten of 64 entries and the last
# field's of 16, in two blocks of 512 threads with 36 KB each.
REFERENCE_LAYOUT = model.Layout(gathers=(
    model.Gather(opcode="LDS.64", space="shared", table="6-bit tables K0..K3, TWO, FOUR", row=512, entry=8,
                 footprint=6 * 11 * 512, rows=(64,) * 10 + (16,), table_bytes=11 * 512),
), shared_bytes_per_block=36864, blocks_per_sm=2, threads_per_block=512)
BASELINE = ROOT / "tools" / "kernel_report" / "baseline_counts.json"


def fail(message):
    print(f"kernel_report: {message}", file=sys.stderr)
    sys.exit(1)


def run(cmd, **kw):
    result = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if result.returncode != 0:
        fail(f"{' '.join(map(str, cmd))} failed:\n{result.stdout}{result.stderr}")
    return result


def ensure_tools(build_dir):
    env_dir = build_dir / "venv"
    python = env_dir / "bin" / "python"
    if not python.exists():
        venv.create(env_dir, with_pip=True)
    found = {}
    for tool in ("cuobjdump", "nvdisasm"):
        hits = sorted(env_dir.glob(f"lib/python*/site-packages/nvidia/*/bin/{tool}"))
        if hits:
            found[tool] = hits[-1]
    if len(found) < 2:
        run([str(python), "-m", "pip", "install", "--quiet", *PACKAGES])
        for tool in ("cuobjdump", "nvdisasm"):
            hits = sorted(env_dir.glob(f"lib/python*/site-packages/nvidia/*/bin/{tool}"))
            if not hits:
                fail(f"{tool} not found after installing {PACKAGES}")
            found[tool] = hits[-1]
    for path in found.values():
        path.chmod(path.stat().st_mode | 0o111)
    return found["cuobjdump"], found["nvdisasm"]


def find_nvcc():
    nvcc = shutil.which("nvcc") or "/usr/local/cuda/bin/nvcc"
    if not Path(nvcc).exists():
        fail("nvcc not found (add /usr/local/cuda/bin to PATH)")
    return nvcc


def compile_unit(nvcc, unit, arch, out):
    # The flags of the cuda build (cuda/CMakeLists.txt), for one architecture.
    cmd = [nvcc, "-std=c++20", "-O3", f"-arch=sm_{arch}", "-cubin", "-Xptxas", "-v", "-Xptxas=-warn-spills",
           "--Werror=all-warnings", "-DZELK_GPU_BUILD_CUDA=1", "-DNDEBUG", "-I", str(unit.parent), "-o", str(out),
           str(unit)]
    return run(cmd).stderr


def resource_usage(cuobjdump, cubin):
    text = run([str(cuobjdump), "--dump-resource-usage", str(cubin)]).stdout
    m = re.search(rf"Function {re.escape(KERNEL)}:\s*\n\s*REG:(\d+) STACK:(\d+)", text)
    if not m:
        fail(f"no resource usage for {KERNEL} in {cubin}")
    return int(m.group(1)), int(m.group(2))


def spill_bytes(ptxas_log, arch):
    # ptxas reports per function: "Compiling entry function 'X' for 'sm_NN'" then
    # "N bytes stack frame, S bytes spill stores, L bytes spill loads".
    part = ptxas_log.split(f"Compiling entry function '{KERNEL}' for 'sm_{arch}'", 1)
    if len(part) < 2:
        fail(f"ptxas said nothing about {KERNEL} for sm_{arch}")
    m = re.search(r"(\d+) bytes spill stores, (\d+) bytes spill loads", part[1])
    if not m:
        fail("no spill figures in the ptxas log")
    return int(m.group(1)), int(m.group(2))


INSTR = re.compile(r"^\s*/\*([0-9a-f]+)\*/\s+(@!?U?P[T0-9]+\s+)?([A-Z][A-Z0-9_.]*)(.*?);")
LABEL = re.compile(r"^(\.L_x_\d+|\$[^:\s]+):")
TARGET = re.compile(r"`\((\.L_x_\d+|\$[^)\s]+)\)")


def parse_sass(text):
    """Instructions of the kernel's text section: (address, predicate or "", opcode, operands), and labels."""
    start = text.find(f".text.{KERNEL}:")
    if start < 0:
        fail("kernel text section not found in the disassembly")
    body = text[start:]
    end = body.find("\n\t.section", 1)
    if end > 0:
        body = body[:end]
    instrs, labels = [], {}
    pending = []
    for line in body.splitlines():
        lm = LABEL.match(line)
        if lm:
            pending.append(lm.group(1))
            continue
        im = INSTR.match(line)
        if im:
            idx = len(instrs)
            for name in pending:
                labels[name] = idx
            pending = []
            instrs.append((int(im.group(1), 16), (im.group(2) or "").strip(), im.group(3), im.group(4)))
    return instrs, labels


def build_cfg(instrs, labels):
    """Basic blocks as [start, end, successors, callees] over instruction indices.

    A CALL to a `$kernel$function` symbol is a real call: the block ends there,
    falls through to the next instruction, and records the callee's entry. A
    CALL.REL.NOINC to a local label is how ptxas writes a loop exit: a jump."""
    leaders = {0} | set(labels.values())
    for i, (_, pred, op, rest) in enumerate(instrs):
        base = op.split(".")[0]
        if base in ("BRA", "CALL", "EXIT", "RET", "BRX", "JMP"):
            leaders.add(i + 1)
    leaders = sorted(x for x in leaders if x < len(instrs))
    block_of = {}
    blocks = []
    for b, start in enumerate(leaders):
        end = leaders[b + 1] if b + 1 < len(leaders) else len(instrs)
        blocks.append([start, end, [], []])
        block_of[start] = b
    for b, (start, end, succ, callees) in enumerate(blocks):
        addr, pred, op, rest = instrs[end - 1]
        base = op.split(".")[0]
        falls = True
        t = TARGET.search(rest)
        if base == "CALL" and t and t.group(1).startswith("$"):
            callees.append(block_of[labels[t.group(1)]])
        elif base in ("BRA", "CALL"):
            if t:
                tb = block_of.get(labels[t.group(1)])
                if tb is not None:
                    succ.append(tb)
            falls = pred
        elif base in ("EXIT", "RET"):
            falls = pred
        elif base in ("BRX", "JMP"):
            fail(f"indirect jump at {addr:#x}: the report cannot follow it")
        if falls and b + 1 < len(blocks):
            succ.append(b + 1)
        # A branch to itself after the exit is the padding trap: no successor.
        if base == "BRA" and not pred and succ == [b]:
            succ.clear()
    return blocks


def function_path(entry, blocks, memo):
    """Cheapest path from a called function's entry to its return (it has no loops), as the
    instruction indices it executes, with the functions it calls spliced in after each call."""
    if entry in memo:
        return memo[entry]
    import heapq
    best = {entry: 0}
    prev = {entry: None}
    heap = [(0, entry)]
    while heap:
        d, n = heapq.heappop(heap)
        if d > best.get(n, float("inf")):
            continue
        start, end, succ, callees = blocks[n]
        here = d + (end - start) + sum(len(function_path(c, blocks, memo)) for c in callees)
        if not succ:
            chain = []
            while n is not None:
                chain.append(n)
                n = prev[n]
            memo[entry] = expand_blocks(reversed(chain), blocks, memo)
            return memo[entry]
        for s2 in succ:
            if s2 <= n:
                fail("a called function has a loop; the report cannot count it")
            if here < best.get(s2, float("inf")):
                best[s2] = here
                prev[s2] = n
                heapq.heappush(heap, (here, s2))
    fail(f"no return from the function at block {entry}")


def expand_blocks(chain, blocks, memo):
    """The instruction indices of a chain of blocks; a block that ends in a call is
    followed by the callee's cheapest path."""
    out = []
    for b in chain:
        start, end, _, callees = blocks[b]
        out.extend(range(start, end))
        for c in callees:
            out.extend(function_path(c, blocks, memo))
    return out


def find_loops(blocks):
    """Natural loops: header -> set of blocks, from back edges (target at or before source)."""
    preds = {b: [] for b in range(len(blocks))}
    for b, (_, _, succ, _) in enumerate(blocks):
        for s in succ:
            preds[s].append(b)
    loops = {}
    for b, (_, _, succ, _) in enumerate(blocks):
        for h in succ:
            if h <= b:
                body = loops.setdefault(h, {h})
                stack = [b]
                while stack:
                    n = stack.pop()
                    if n not in body:
                        body.add(n)
                        stack.extend(preds[n])
    return loops


def weights(blocks, memo):
    """Instructions a block executes, with the cheapest path of every function it calls."""
    return [end - start + sum(len(function_path(c, blocks, memo)) for c in callees)
            for start, end, _, callees in blocks]


def cheapest_iteration(header, body, blocks, cost_of_block, inner):
    """Cheapest path from the loop head back to the head, with inner loops collapsed:
    its cost and its nodes (blocks, or the headers of inner loops) in order."""
    # Map each block to the inner loop (header) that owns it, if any.
    owner = {}
    for h, (ib, _) in inner.items():
        for n in ib:
            owner[n] = h
    import heapq

    def node(n):
        return owner.get(n, n)

    def node_cost(n):
        return inner[n][1] if n in inner else cost_of_block[n]

    def successors(n):
        members = inner[n][0] if n in inner else {n}
        out = set()
        for m in members:
            for s in blocks[m][2]:
                if s in members:
                    continue
                out.add(s)
        return out

    best = {header: node_cost(header)}
    prev = {header: None}
    heap = [(best[header], header)]
    done = set()
    while heap:
        d, n = heapq.heappop(heap)
        if n in done:
            continue
        done.add(n)
        for s in successors(n):
            if s == header:
                chain = []
                while n is not None:
                    chain.append(n)
                    n = prev[n]
                return d, chain[::-1]
            if s not in body:
                continue
            t = node(s)
            nd = d + node_cost(t)
            if nd < best.get(t, float("inf")):
                best[t] = nd
                prev[t] = n
                heapq.heappush(heap, (nd, t))
    fail(f"no path around the loop at block {header}")


def per_nonce(instrs, labels):
    """The per-nonce path: its length, the length of one iteration of each loop, and the
    path itself as the instruction indices one nonce executes in order (the trace)."""
    blocks = build_cfg(instrs, labels)
    loops = find_loops(blocks)
    memo = {}
    cost = weights(blocks, memo)

    def children(h):
        body = loops[h]
        inside = [g for g in loops if g != h and g in body and loops[g] <= body]
        direct = [g for g in inside if not any(k != g and g in loops[k] and loops[g] < loops[k] for k in inside)]
        return sorted(direct, key=lambda g: blocks[g][0])

    def shape(h):
        return (len(children(h)), [shape(c) for c in children(h)])

    def model_shape(model):
        return (len(model[2]), [model_shape(m) for m in model[2]])

    outer = [h for h in loops if not any(k != h and h in loops[k] and loops[h] < loops[k] for k in loops)]
    matches = [h for h in outer if shape(h) == model_shape(LOOP_MODEL)]
    if len(matches) != 1:
        fail("the loops of the disassembly do not match the kernel's loop model "
             f"{model_shape(LOOP_MODEL)}; found {[shape(h) for h in outer]}")

    per_loop = {}  # name -> cost of one iteration

    def loop_path(h, model):
        """All `trips` iterations of the loop at h, as instruction indices."""
        name, trips, inner_models = model
        inner_paths = {c: loop_path(c, m) for c, m in zip(children(h), inner_models)}
        inner = {c: (loops[c], len(p)) for c, p in inner_paths.items()}
        iteration, chain = cheapest_iteration(h, loops[h], blocks, cost, inner)
        path = []
        for n in chain:
            if n in inner_paths:
                path.extend(inner_paths[n])
            else:
                path.extend(expand_blocks([n], blocks, memo))
        if len(path) != iteration:
            fail(f"the path through the {name} loop has {len(path)} instructions, its cost says {iteration}")
        per_loop.setdefault(name, iteration)
        return path * trips

    trace = loop_path(matches[0], LOOP_MODEL)
    mix = {}
    for i in trace:
        op = instrs[i][2]
        mix[op] = mix.get(op, 0) + 1
    return len(trace), {"iterations": per_loop, "mix": mix, "trace": trace,
                        "functions": function_mix(instrs, labels, trace)}


def function_name(label):
    """A readable name for a called function's symbol: the last identifier of its mangled name."""
    inner = label.split("$")[-1]
    names = re.findall(r"(\d+)([A-Za-z_]\w*)", inner)
    best = ""
    pos = 0
    m = re.match(r"_ZN(.*)", inner)
    text = m.group(1) if m else inner
    while pos < len(text):
        d = re.match(r"(\d+)", text[pos:])
        if not d:
            break
        n = int(d.group(1))
        start = pos + len(d.group(1))
        best = text[start:start + n]
        pos = start + n
        if pos < len(text) and text[pos] == "I":
            break
    return best or (names[-1][1] if names else inner)


def function_mix(instrs, labels, trace):
    """Per function of the path (the kernel body, and each called function): calls per nonce
    (times its entry runs), instructions per nonce, and its FMA/ALU instructions per nonce."""
    entries = sorted((idx, name) for name, idx in labels.items() if name.startswith("$"))
    starts = [idx for idx, _ in entries]
    import bisect

    def owner(i):
        k = bisect.bisect_right(starts, i) - 1
        return function_name(entries[k][1]) if k >= 0 else "search_kernel (inlined: squares, rounds, nonce loop)"

    out = {}
    entry_of = {idx: function_name(name) for idx, name in entries}
    for i in trace:
        f = owner(i)
        row = out.setdefault(f, {"calls": 0, "instructions": 0, "fma": 0, "alu": 0, "wide": 0})
        row["instructions"] += 1
        op = instrs[i][2]
        fam = model.family(op)
        if fam in model.FMA_OPS:
            row["fma"] += 1
        elif fam in model.ALU_OPS:
            row["alu"] += 1
        if model.is_half_rate_imad(op):
            row["wide"] += 1
        if i in entry_of:
            row["calls"] += 1
    return out


def measure(nvcc, cuobjdump, nvdisasm, unit, arch, build_dir):
    """Compiles the unit for one architecture and counts the kernel's per-nonce path."""
    cubin = build_dir / f"zelk_reference_sm_{arch}.cubin"
    log = compile_unit(nvcc, unit, arch, cubin)
    regs, stack = resource_usage(cuobjdump, cubin)
    stores, loads = spill_bytes(log, arch)
    sass = run([str(nvdisasm), "-c", str(cubin)]).stdout
    (build_dir / f"search_kernel_sm_{arch}.sass").write_text(sass)
    instrs, labels = parse_sass(sass)
    total, details = per_nonce(instrs, labels)
    return {"registers": regs, "stack": stack, "spill_stores": stores, "spill_loads": loads,
            "per_nonce": total, "iterations": details["iterations"],
            "counts": dict(sorted(details["mix"].items())), "instrs": instrs, "trace": details["trace"],
            "functions": details["functions"]}


def layout_from_json(data):
    return model.Layout(gathers=tuple(model.Gather(**g) for g in data["gathers"]),
                        shared_bytes_per_block=data["shared_bytes_per_block"],
                        blocks_per_sm=data["blocks_per_sm"], threads_per_block=data["threads_per_block"])


def layout_to_json(layout):
    return {"gathers": [vars(g) for g in layout.gathers], "shared_bytes_per_block": layout.shared_bytes_per_block,
            "blocks_per_sm": layout.blocks_per_sm, "threads_per_block": layout.threads_per_block}


def baseline_source(commit, build_dir):
    """The CUDA unit of the baseline's commit, unpacked from git into the build folder."""
    dest = build_dir / f"baseline-{commit}"
    unit = dest / "cuda" / "zelk_reference.cu"
    if not unit.exists():
        dest.mkdir(parents=True, exist_ok=True)
        archive = subprocess.run(["git", "-C", str(ROOT), "archive", commit, "cuda"], capture_output=True)
        if archive.returncode != 0:
            return None
        subprocess.run(["tar", "-x", "-C", str(dest)], input=archive.stdout, check=True)
    return unit


def sim_params(gpu, arch, end, layout, stack, nonces):
    r = model.rates(arch, end)
    carveout = model.shared_carveout(gpu, layout)
    params = {k: r[k] for k in ("alu_clocks", "fma_clocks", "wide_clocks", "alu_latency", "fma_latency",
                                "wide_latency", "lds_latency", "l1_latency", "l2_latency", "miss_slots")}
    params["l2_bytes_per_clock"] = f"{gpu.l2_bytes_per_s * r['l2_factor'] / (gpu.sms * gpu.clock_hz):.4f}"
    params["l1_sectors"] = (gpu.l1_shared_bytes - carveout) // 32
    params["warps_per_smsp"] = layout.blocks_per_sm * layout.threads_per_block // model.WARP // model.SMSP_PER_SM
    params["stack_bytes"] = max(16, stack)
    params["nonces"] = nonces
    globals_ = [g for g in layout.gathers if g.space == "global"]
    if globals_:
        params["global_rows"] = globals_[0].footprint // globals_[0].row
    return params


SCHEDULERS = {"greedy-then-oldest": 0, "loose round robin": 1}


def simulate(exe, m, gpu, arch, end, layout, build_dir, tag, nonces, blocks_per_sm=None, scheduler=0,
             overrides=None):
    """Cycle simulation of one SM at one end of the rates: SM clocks per warp-nonce and counters
    (with `blocks_per_sm` resident blocks, the launch's by default)."""
    trace_file = build_dir / f"sim_{tag}_sm_{arch}.txt"
    if not trace_file.exists() or trace_file.stat().st_mtime < (build_dir / f"{tag}_sm_{arch}.stamp").stat().st_mtime:
        sim.write_input(trace_file, m["instrs"], m["trace"], layout)
    params = sim_params(gpu, arch, end, layout, m["stack"], nonces)
    if blocks_per_sm is not None:
        params["warps_per_smsp"] = blocks_per_sm * layout.threads_per_block // model.WARP // model.SMSP_PER_SM
    params["scheduler"] = scheduler
    params.update(overrides or {})
    out = sim.run(exe, trace_file, params)
    expected = len(m["trace"]) * out["warp_nonces"]
    if out["issued"] != expected:
        fail(f"the cycle simulation issued {out['issued']:.0f} instructions, the path asks {expected:.0f}")
    out["cycles_per_warp_nonce"] = out["cycles"] / out["warp_nonces"]
    out["rate"] = model.rate_of(gpu, out["cycles_per_warp_nonce"])
    return out


def launch_sizing(path=ROOT / "zelk_cuda_miner" / "src" / "devfee" / "coordinator" / "batch_sizing.hpp"):
    """The runtime's launch target (seconds) and batch cap (nonces), read from its header."""
    text = path.read_text()
    target = re.search(r"TARGET_KERNEL_MS\s*=\s*([0-9.]+)", text)
    cap = re.search(r"MAX_BATCH_NONCES\s*=\s*([0-9]+)", text)
    if not target or not cap:
        fail(f"cannot read the launch sizing from {path}")
    return float(target.group(1)) / 1000, int(cap.group(1))


def analyse(m, gpu, arch, layout, exe, build_dir, tag, nonces, simulate_low=True, whole_waves=True):
    """Static bound at every end, the cycle simulation at the likely and low ends. With
    `whole_waves` the runtime sizes launches in whole waves (this tree's runtime); without,
    as before (a baseline's runtime): the last-wave factor of the estimate follows."""
    path_ops = [(m["instrs"][i][2], m["instrs"][i][3]) for i in m["trace"]]
    profile = model.memory_profile(path_ops, layout, sim.immediate_offset_of)
    static = {end: model.evaluate(gpu, arch, end, m["counts"], profile, m["stack"], layout) for end in model.ENDS}
    sims = {}
    if exe is not None:
        (build_dir / f"{tag}_sm_{arch}.stamp").touch()
        target, cap = launch_sizing()
        # Which warp an SMSP picks is not documented: each end runs both policies; the
        # likely end takes the mean of their clocks, the low end the worse.
        for end, worst in (("likely", False), ("low", True)):
            runs = {name: simulate(exe, m, gpu, arch, end, layout, build_dir, tag, nonces, scheduler=k)
                    for name, k in SCHEDULERS.items()}
            halves = {name: simulate(exe, m, gpu, arch, end, layout, build_dir, tag, nonces, blocks_per_sm=1,
                                     scheduler=k) for name, k in SCHEDULERS.items()}
            pick = (lambda xs: max(xs)) if worst else (lambda xs: sum(xs) / len(xs))
            cycles = pick([r["cycles_per_warp_nonce"] for r in runs.values()])
            half_wave_time = pick([halves[n]["cycles"] / runs[n]["cycles"] for n in runs])
            rate = model.rate_of(gpu, cycles)
            partial, waves = model.wave_efficiency(gpu, layout, rate, target, cap, nonces, half_wave_time, worst)
            whole, whole_n = model.whole_wave_efficiency(gpu, layout, rate, target, cap, nonces)
            eff = whole if whole_waves else partial
            sims[end] = {"runs": runs, "cycles_per_warp_nonce": cycles, "rate": rate,
                         "wave": (eff, waves, half_wave_time), "partial_wave": partial, "whole_wave": whole,
                         "whole_waves": whole_waves, "whole_n": whole_n, "estimate": rate * eff}
    estimate = {"high": static["high"]["rate"]}
    for end, sim_end in sims.items():
        estimate[end] = sim_end["estimate"]
    return static, sims, estimate


def print_analysis(gpu, arch, title, m, static, sims, layout):
    s = static["likely"]
    print(f"  {title} on {gpu.name}, {gpu.sms} SMs at {gpu.clock_hz / 1e9:.3f} GHz:"
          f" shared carveout {s['carveout'] // 1024} KB, L1 left {s['l1_bytes'] // 1024} KB,"
          f" L1 sector hit rate {s['hit']:.0%} (access-weighted, Che's approximation; "
          + (f"global tables {s['table_hit']:.0%})," if any(g.space == "global" for g in layout.gathers)
             else "stack only),") +
          f" L2 traffic {s['l2_bytes'] / 1024:.1f} KB per warp-nonce")
    print(f"    local memory: {s['local_bytes']:,.0f} bytes per nonce; the frames of the resident threads take"
          f" {s['frame_footprint'] // 1024} KB against {s['l1_bytes'] // 1024} KB of L1: local loads hit"
          f" {s['frame_hit']:.0%} at the likely and low ends (footprint), the access-weighted figure at the"
          f" high end; {s['miss_sectors']:,.0f} load sectors per warp-nonce miss L1")
    for opcode, n, text in s["rows"]:
        print(f"    {opcode:<20} {n:>8} per nonce  {text}")
    print("    static per-pipe bound at the likely rates (phases overlap perfectly, no latency):")
    print("\n".join(model.describe(gpu, s, indent="      ")))
    if sims:
        likely = sims["likely"]
        print(f"    cycle simulation at the likely rates (one SM, 32 warps, {nonces_of(likely)} nonces per thread):"
              f" {likely['cycles_per_warp_nonce']:9.0f} SM clocks per warp-nonce  {likely['rate'] / 1e6:9.2f}"
              f" Mnonce/s (mean of two warp schedulers)")
        for name, c in likely["runs"].items():
            issue_slots = c["cycles"] * model.SMSP_PER_SM
            l1 = c["l1_hits"] / c["l1_accesses"] if c["l1_accesses"] else 1.0
            print(f"      {name}: {c['cycles_per_warp_nonce']:.0f} clocks per warp-nonce; busy: ALU pipes"
                  f" {c['alu_busy'] / issue_slots:.0%}, FMA pipes {c['fma_busy'] / issue_slots:.0%},"
                  f" L1/shared data path {c['l1_busy'] / c['cycles']:.0%}, issue slots {c['issued'] / issue_slots:.0%};"
                  f" first warp done at {c['first_warp_done'] / c['cycles']:.0%} of the run;"
                  f" L1 sector hit rate (LRU) {l1:.0%}; L2 {c['l2_bytes'] / c['warp_nonces'] / 1024:.1f} KB"
                  f" per warp-nonce")
        ratio = likely["cycles_per_warp_nonce"] / s["cycles"]
        if ratio > 1.02:
            why = (f"the simulation takes {ratio:.2f}x the static bound's clocks: the static bound"
                   f" ({s['binding']}) assumes the S-box phase (FMA and ALU pipes) and the linear phase"
                   f" (shared data path) overlap perfectly and that every warp keeps its pipe fed to the"
                   f" end; the simulation shows the pipes idle where they do not (see the busy shares)")
        else:
            why = f"the simulation reaches the static bound ({s['binding']}): it binds, latency is hidden"
        print(f"      {why}")


def print_parts(m, indent="  "):
    """Instructions per product, per S-box, per linear layer and per nonce, and the per-function mix."""
    funcs = m["functions"]
    it = m["iterations"]

    def per_call(name):
        f = funcs.get(name)
        return f["instructions"] / f["calls"] if f and f["calls"] else None

    product = per_call("r4_mul")
    classes = per_call("r4_mul_classes")
    with_square = per_call("r4_mul_square")
    external, internal = per_call("external_layer_of"), per_call("internal_layer_of")
    parts = []
    if product is not None:
        parts.append(f"product (r4_mul) {product:.0f}")
    if classes is not None:
        parts.append(f"product on split classes (r4_mul_classes) {classes:.0f}")
    if with_square is not None:
        parts.append(f"product and square of its first operand (r4_mul_square) {with_square:.0f}")
    parts.append(f"S-box {it['full-round S-boxes']} (a full round's, with its parking)")
    if internal is not None:
        parts.append(f"S-box {it['partial rounds'] - internal:.0f} (a partial round's, less its internal layer)")
    else:
        parts.append(f"partial round {it['partial rounds']} (its S-box and its internal layer, inlined)")
    if external is not None:
        parts.append(f"external layer {external:.0f}")
    if internal is not None:
        parts.append(f"internal layer {internal:.0f}")
    parts.append(f"nonce {m['per_nonce']}")
    print(f"{indent}SASS instructions per part: " + " · ".join(parts))
    print(f"{indent}per function (the per-nonce path; calls and instructions per nonce):")
    for name, f in sorted(funcs.items(), key=lambda kv: -kv[1]["instructions"]):
        calls = f"{f['calls']:>4} calls x {f['instructions'] / f['calls']:6.0f}" if f["calls"] else " " * 18
        print(f"{indent}  {name:<52} {calls} = {f['instructions']:>7} ({f['instructions'] / m['per_nonce']:.1%}):"
              f" FMA pipe {f['fma']} (IMAD.WIDE/HI {f['wide']}), ALU pipe {f['alu']}")


def nonces_of(sim_end):
    run = next(iter(sim_end["runs"].values()))
    return int(run["warp_nonces"] / 32)


# A published cycle-level simulator's figures for two kernels, run outside this project
# (see print_external_reference). Kept for comparison only: nothing is fitted to them.
# Per run: 1024 nonces; local reads/writes and L1 miss rate as that simulator counts them.
GPGPU_SIM_ARCH = "86"
GPGPU_SIM = (
    {"commit": "e984288", "cycles": 7356513, "nonces": 1024, "ipc_warp": 1.86, "ptx_per_nonce": 428500,
     "l1_miss": 0.95, "local_reads": 2.6e6, "local_writes": 2.8e6, "resource_stalls": 1.83e6},
    {"commit": "15bf023", "cycles": 5837169, "nonces": 1024, "ipc_warp": 2.30, "ptx_per_nonce": 420400,
     "l1_miss": 0.79, "local_reads": 1.2e6, "local_writes": 1.7e6, "resource_stalls": 0.64e6},
)


MISS_SLOT_SENSITIVITY = (32, 64)


def external_figures(exe, gpu, arch, ref, build_dir, nvcc, cuobjdump, nvdisasm):
    """This model's figures for the kernel of a reference's commit in the reference's launch shape
    (one SM, 2 blocks x 512 threads, one nonce per thread), or None without its source."""
    unit = baseline_source(ref["commit"], build_dir)
    if unit is None:
        return None
    rdir = build_dir / f"baseline-{ref['commit']}"
    m = measure(nvcc, cuobjdump, nvdisasm, unit, arch, rdir)
    (rdir / f"reference_sm_{arch}.stamp").touch()
    profile = model.memory_profile([(m["instrs"][i][2], m["instrs"][i][3]) for i in m["trace"]], REFERENCE_LAYOUT,
                                   sim.immediate_offset_of)
    static = model.evaluate(gpu, arch, "likely", m["counts"], profile, m["stack"], REFERENCE_LAYOUT)
    ones = [simulate(exe, m, gpu, arch, "likely", REFERENCE_LAYOUT, rdir, "reference", 1, scheduler=k)
            for k in SCHEDULERS.values()]
    n = len(ones)
    # How the comparison moves with the one figure that decides it: the misses an SM
    # keeps outstanding (an assumption; see throughput_model.py).
    slots = {k: sum(simulate(exe, m, gpu, arch, "likely", REFERENCE_LAYOUT, rdir, "reference", 1, scheduler=s,
                             overrides={"miss_slots": k})["cycles_per_warp_nonce"]
                    for s in SCHEDULERS.values()) / len(SCHEDULERS) / model.WARP for k in MISS_SLOT_SENSITIVITY}
    return {"m": m, "static": static, "slots": slots,
            "sim": sum(o["cycles_per_warp_nonce"] for o in ones) / n / model.WARP,
            "ipc": sum(o["issued"] / o["cycles"] for o in ones) / n,
            "l1_hit": sum(o["l1_hits"] / max(1, o["l1_accesses"]) for o in ones) / n,
            "slot_wait": sum(o.get("miss_slot_wait", 0) / o["cycles"] for o in ones) / n}


def print_external_reference(exe, gpu, arch, build_dir, nvcc, cuobjdump, nvdisasm):
    print("notes")
    print("  external reference: GPGPU-Sim (a published cycle-level simulator, its RTX 3070 configuration")
    print("  reduced to one SM, run outside this project on the PTX of the CUDA 11.8 toolkit), 2 blocks of")
    print("  512 threads, one nonce per thread, 1024 nonces, beside this model in the same launch shape")
    print(f"  (sm_{arch}, likely rates; SM clocks per nonce = clocks per warp-nonce / 32; we do not tune to it):")
    rows = []
    for ref in GPGPU_SIM:
        ours = external_figures(exe, gpu, arch, ref, build_dir, nvcc, cuobjdump, nvdisasm)
        theirs = ref["cycles"] / ref["nonces"]
        if ours is None:
            print(f"    {ref['commit']}: its source is not in this repository; skipped")
            continue
        s, m = ours["static"], ours["m"]
        rows.append((ref, theirs, ours))
        print(f"    kernel {ref['commit']} (stack {m['stack']} B): GPGPU-Sim {theirs:,.0f} SM clocks per nonce,"
              f" IPC {ref['ipc_warp']}, L1 miss {ref['l1_miss']:.0%}, {ref['ptx_per_nonce']:,} PTX per nonce")
        print(f"      this model: static bound {s['cycles'] / model.WARP:,.0f} ({s['binding']}), cycle simulation"
              f" {ours['sim']:,.0f} SM clocks per nonce, IPC {ours['ipc']:.2f}, L1 local hit"
              f" {ours['l1_hit']:.0%} (LRU) / {s['frame_hit']:.0%} (footprint {s['frame_footprint'] // 1024} KB"
              f" against {s['l1_bytes'] // 1024} KB), {m['per_nonce']:,} SASS per nonce,"
              f" {s['local_bytes']:,.0f} local bytes per nonce; the L1 waited for a miss slot"
              f" {ours['slot_wait']:.0%} of the run")
    if len(rows) == 2:
        (r0, t0, o0), (r1, t1, o1) = rows
        print(f"    {r0['commit']} against {r1['commit']}: GPGPU-Sim {t0 / t1 - 1:+.1%}, this model's simulation"
              f" {o0['sim'] / o1['sim'] - 1:+.1%}, its static bound"
              f" {o0['static']['cycles'] / o1['static']['cycles'] - 1:+.1%} (clocks; + is slower)")
        print("    the same simulation with fewer outstanding misses per SM than the likely figure assumes: " +
              ", ".join(f"{k} slots {o0['slots'][k]:,.0f} against {o1['slots'][k]:,.0f}"
                        f" ({o0['slots'][k] / o1['slots'][k] - 1:+.1%})" for k in MISS_SLOT_SENSITIVITY) +
              ": the direction of the change turns on that undocumented figure")
    print("  Where they still differ, and why:")
    print("  - GPGPU-Sim executes PTX (about 420,000-430,000 instructions per nonce, against the SASS counts")
    print("    above) and passes the parameters of the non-inlined calls (R4 product, linear layers) through")
    print("    local memory, which the hardware passes in registers: more local traffic there, on both kernels;")
    print("    ptxas 11.8 also spilled at 64 registers where nvcc 13 does not;")
    print("  - neither this model nor the static bound sees register-bank conflicts of three-operand LOP3 and")
    print("    IMAD, the compiler's fixed stall counts, operand collectors or the instruction cache, which")
    print("    GPGPU-Sim partly does: its IPC is lower on both kernels;")
    print("  - the miss slots and the L2 latency here are assumptions (throughput_model.py), as is the")
    print("    footprint rule for local hits; GPGPU-Sim's L1 allocation and write policy differ again.")


def print_estimate(arch, estimate, sims):
    if len(estimate) < 3:
        print(f"  estimate: at most {estimate['high'] / 1e6:.2f} Mnonce/s (static bound; no simulation)")
        return
    print(f"  estimate: low {estimate['low'] / 1e6:.2f} · likely {estimate['likely'] / 1e6:.2f} ·"
          f" high {estimate['high'] / 1e6:.2f} Mnonce/s")
    for end in model.ENDS:
        note = model.end_note(arch, end)
        if end in sims:
            note += ("; the worse of the two warp schedulers" if end == "low"
                     else "; the mean of the two warp schedulers")
            eff, waves, half_time = sims[end]["wave"]
            how = "the worst" if end == "low" else "the average"
            partial = sims[end]["partial_wave"]
            if sims[end]["whole_waves"]:
                note += (f"; whole-wave launches of {sims[end]['whole_n']:.0f} waves: last-wave loss"
                         f" {1 - eff:.1%} (x{eff:.3f}; sized as before, {how} last wave of a {waves:.1f}-wave"
                         f" launch would lose {1 - partial:.1%})")
            else:
                note += (f"; {how} last wave of a {waves:.1f}-wave launch (one block per SM takes"
                         f" {half_time:.2f} of a wave, the runtime of its commit): last-wave loss {1 - eff:.1%}"
                         f" (x{eff:.3f})")
        print(f"    {end:<6} {note}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = ROOT
    arches = read_architectures()
    parser.add_argument("--build-dir", default=str(root / "build" / "kernel_report"))
    parser.add_argument("--arch", nargs="+", default=arches, choices=arches)
    parser.add_argument("--unit", default=str(root / "cuda" / "zelk_reference.cu"),
                        help="the CUDA unit to compile (default: cuda/zelk_reference.cu)")
    parser.add_argument("--baseline", default=str(BASELINE),
                        help="the saved baseline (an earlier kernel's commit and layout) to estimate beside"
                             " this one; 'none' for none")
    parser.add_argument("--save-baseline", metavar="FILE",
                        help="write this kernel's commit, counts and layout as a baseline file")
    parser.add_argument("--baseline-label", default="an earlier kernel",
                        help="what the saved baseline is, for the printout")
    parser.add_argument("--nonces", type=int, default=2,
                        help="nonces per thread in the cycle simulation (the miner's default is 2)")
    parser.add_argument("--no-sim", action="store_true", help="static bound only")
    args = parser.parse_args()

    build_dir = Path(args.build_dir)
    build_dir.mkdir(parents=True, exist_ok=True)
    cuobjdump, nvdisasm = ensure_tools(build_dir)
    nvcc = find_nvcc()
    baseline = None
    if args.baseline != "none" and Path(args.baseline).exists():
        baseline = json.loads(Path(args.baseline).read_text())
    exe = None if args.no_sim else sim.build(build_dir)

    print("search_kernel report")
    print("  model (tools/kernel_report/throughput_model.py, which names the source of every rate and")
    print("  marks what is assumed): the static per-pipe bound (issue, FMA and ALU pipes per SMSP, the")
    print("  L1/shared wavefronts per row read, L2 bandwidth of the L1 misses; the largest binds, as if")
    print("  the phases of a nonce overlapped perfectly), beside a cycle simulation of one SM running the")
    print("  per-nonce SASS path in 32 warps (tools/kernel_report/sm_cycle_sim.cpp). Estimates on the")
    print("  architecture's reference GPU: nonces/s = SMs x clock x 32 / SM clocks per warp-nonce.")
    status = 0
    saved = {"kernel": args.baseline_label, "commit": None, "layout": layout_to_json(CURRENT_LAYOUT), "arches": {}}
    summary = []
    reference = {}
    base_unit = None
    if baseline and baseline.get("commit"):
        base_unit = baseline_source(baseline["commit"], build_dir)
        if base_unit is None:
            print(f"  baseline: the source of commit {baseline['commit']} is not in this repository; skipped")
    for arch in args.arch:
        if arch not in model.GPUS:
            fail(f"no reference GPU for sm_{arch} in throughput_model.py")
        gpu = model.GPUS[arch]
        m = measure(nvcc, cuobjdump, nvdisasm, Path(args.unit), arch, build_dir)
        saved["arches"][arch] = {k: v for k, v in m.items() if k not in ("instrs", "trace")}
        print(f"sm_{arch}: registers {m['registers']} · spill stores {m['spill_stores']} B · "
              f"spill loads {m['spill_loads']} B · stack {m['stack']} B")
        it = m["iterations"]
        print(f"  SASS instructions per nonce: {m['per_nonce']} (one iteration: permutation {it['permutation']},"
              f" full round {it['full rounds']}, full-round S-box {it['full-round S-boxes']},"
              f" partial round {it['partial rounds']})")
        counts = m["counts"]
        wide = sum(v for k, v in counts.items() if model.is_half_rate_imad(k))
        fma = sum(v for k, v in counts.items() if model.family(k) in model.FMA_OPS)
        alu = sum(v for k, v in counts.items() if model.family(k) in model.ALU_OPS)
        lop3 = sum(v for k, v in counts.items() if model.family(k) == "LOP3")
        print(f"  mix per nonce (the per-nonce path): FMA pipe {fma} (IMAD.WIDE/HI {wide}) · ALU pipe {alu}"
              f" (LOP3 {lop3}) · other {sum(counts.values()) - fma - alu}")
        print_parts(m)
        static, sims, est = analyse(m, gpu, arch, CURRENT_LAYOUT, exe, build_dir, "current", args.nonces)
        print_analysis(gpu, arch, "this kernel", m, static, sims, CURRENT_LAYOUT)
        if sims:
            reference[arch] = (m, gpu, arch, static, sims)
        print_estimate(arch, est, sims)
        line = (f"sm_{arch} on {gpu.name}: " +
                " · ".join(f"{end} {est[end] / 1e6:.2f}" for end in model.ENDS if end in est) + " Mnonce/s")
        if base_unit is not None:
            layout = layout_from_json(baseline["layout"])
            bdir = build_dir / f"baseline-{baseline['commit']}"
            b = measure(nvcc, cuobjdump, nvdisasm, base_unit, arch, bdir)
            saved_b = baseline.get("arches", {}).get(arch)
            note = ""
            if saved_b and saved_b.get("per_nonce") not in (None, b["per_nonce"]):
                note = f" (the saved file says {saved_b['per_nonce']}: another compiler?)"
            print(f"  baseline ({baseline['kernel']}; rebuilt from commit {baseline['commit']}):"
                  f" {b['per_nonce']} SASS instructions per nonce{note}, registers {b['registers']},"
                  f" spills {b['spill_stores']}/{b['spill_loads']} B, stack {b['stack']} B")
            bstatic, bsims, best = analyse(b, gpu, arch, layout, exe, bdir, "baseline", args.nonces,
                                           whole_waves=False)
            print_analysis(gpu, arch, "baseline", b, bstatic, bsims, layout)
            print_estimate(arch, best, bsims)
            ratios = {end: est[end] / best[end] for end in est if end in best}
            line += (" · baseline " + " · ".join(f"{end} {best[end] / 1e6:.2f}" for end in model.ENDS if end in best)
                     + " Mnonce/s · ratio " + " · ".join(f"{end} {ratios[end]:.2f}x" for end in model.ENDS
                                                       if end in ratios))
            if len(ratios) == 3:
                line += f" (range {min(ratios.values()):.2f}x-{max(ratios.values()):.2f}x)"
            if sims and bsims:
                kernel_only = {end: sims[end]["rate"] / bsims[end]["rate"] for end in sims if end in bsims}
                line += ("; ratios above with each launch's last-wave factor (this tree whole waves, the"
                         " baseline as its runtime sized); kernel only (no last-wave factor): " +
                         " · ".join(f"{end} {kernel_only[end]:.2f}x" for end in model.ENDS if end in kernel_only))
        summary.append(line)
        if m["registers"] > 64 or m["spill_stores"] or m["spill_loads"]:
            status = 1
    if exe is not None and GPGPU_SIM_ARCH in reference:
        print_external_reference(exe, model.GPUS[GPGPU_SIM_ARCH], GPGPU_SIM_ARCH, build_dir, nvcc, cuobjdump,
                                 nvdisasm)
    print("summary (low · likely · high; each end pairs the same assumptions for both kernels)")
    for line in summary:
        print(f"  {line}")
    if args.save_baseline:
        saved["kernel"] = args.baseline_label
        head = subprocess.run(["git", "-C", str(ROOT), "rev-parse", "--short", "HEAD"], capture_output=True,
                              text=True)
        saved["commit"] = head.stdout.strip() or None
        Path(args.save_baseline).write_text(json.dumps(saved, indent=1) + "\n")
        print(f"baseline written to {args.save_baseline} (commit {saved['commit']}: commit the kernel first)")
    if status:
        print("kernel_report: the kernel exceeds 64 registers or spills", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
