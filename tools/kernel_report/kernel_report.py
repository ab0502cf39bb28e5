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
    model.Gather(opcode="LDS.64", space="shared", table="6-bit tables K0..K3, TWO, FOUR", row=512, entry=8,
                 footprint=6 * 11 * 512),
))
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
    """Instructions of the kernel's text section: (address, predicated, opcode, operands), and labels."""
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
            instrs.append((int(im.group(1), 16), im.group(2) is not None, im.group(3), im.group(4)))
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


def function_cost(entry, blocks, memo):
    """Cheapest path from a called function's entry to its return (it has no loops)."""
    if entry in memo:
        return memo[entry]
    import heapq
    best = {entry: 0}
    heap = [(0, entry)]
    while heap:
        d, n = heapq.heappop(heap)
        if d > best.get(n, float("inf")):
            continue
        start, end, succ, callees = blocks[n]
        here = d + (end - start) + sum(function_cost(c, blocks, memo) for c in callees)
        if not succ:
            memo[entry] = here
            return here
        for s2 in succ:
            if s2 <= n:
                fail("a called function has a loop; the report cannot count it")
            if here < best.get(s2, float("inf")):
                best[s2] = here
                heapq.heappush(heap, (here, s2))
    fail(f"no return from the function at block {entry}")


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


def weights(blocks, instrs):
    """Instructions a block executes, with the cheapest path of every function it calls."""
    memo = {}
    return [end - start + sum(function_cost(c, blocks, memo) for c in callees)
            for start, end, _, callees in blocks]


def cheapest_iteration(header, body, blocks, cost_of_block, inner):
    """Cheapest path from the loop head back to the head, with inner loops collapsed."""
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
    heap = [(best[header], header)]
    done = set()
    while heap:
        d, n = heapq.heappop(heap)
        if n in done:
            continue
        done.add(n)
        for s in successors(n):
            if s == header:
                return d
            if s not in body:
                continue
            t = node(s)
            nd = d + node_cost(t)
            if nd < best.get(t, float("inf")):
                best[t] = nd
                heapq.heappush(heap, (nd, t))
    fail(f"no path around the loop at block {header}")


def per_nonce(instrs, labels):
    blocks = build_cfg(instrs, labels)
    loops = find_loops(blocks)
    cost = weights(blocks, instrs)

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

    def loop_cost(h, model):
        name, trips, inner_models = model
        inner = {c: (loops[c], loop_cost(c, m)) for c, m in zip(children(h), inner_models)}
        iteration = cheapest_iteration(h, loops[h], blocks, cost, inner)
        per_loop.setdefault(name, iteration)
        return trips * iteration

    total = loop_cost(matches[0], LOOP_MODEL)

    # Instruction mix of the same loops, weighted by how often each runs per nonce.
    def function_blocks(entry):
        # The function's own blocks; the functions it calls count through mix_of.
        seen, stack = set(), [entry]
        while stack:
            n = stack.pop()
            if n not in seen:
                seen.add(n)
                stack.extend(blocks[n][2])
        return seen

    def mix_of(block_set, scale, mix):
        for b in block_set:
            for _, _, op, _ in instrs[blocks[b][0]:blocks[b][1]]:
                mix[op] = mix.get(op, 0) + scale
            for c in blocks[b][3]:
                mix_of(function_blocks(c), scale, mix)

    mix = {}

    def loop_mix(h, model, scale):
        name, trips, inner_models = model
        scale *= trips
        owned = set(loops[h])
        for c, m in zip(children(h), inner_models):
            owned -= loops[c]
            loop_mix(c, m, scale)
        mix_of(owned, scale, mix)

    loop_mix(matches[0], LOOP_MODEL, 1)
    return total, {"iterations": per_loop, "mix": mix}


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
            "counts": dict(sorted(details["mix"].items()))}


def layout_from_json(data):
    return model.Layout(gathers=tuple(model.Gather(**g) for g in data["gathers"]),
                        shared_bytes_per_block=data["shared_bytes_per_block"],
                        blocks_per_sm=data["blocks_per_sm"], threads_per_block=data["threads_per_block"])


def layout_to_json(layout):
    return {"gathers": [vars(g) for g in layout.gathers], "shared_bytes_per_block": layout.shared_bytes_per_block,
            "blocks_per_sm": layout.blocks_per_sm, "threads_per_block": layout.threads_per_block}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = ROOT
    arches = read_architectures()
    parser.add_argument("--build-dir", default=str(root / "build" / "kernel_report"))
    parser.add_argument("--arch", nargs="+", default=arches, choices=arches)
    parser.add_argument("--unit", default=str(root / "cuda" / "zelk_reference.cu"),
                        help="the CUDA unit to compile (default: cuda/zelk_reference.cu)")
    parser.add_argument("--baseline", default=str(BASELINE),
                        help="saved counts of an earlier kernel to estimate beside this one")
    parser.add_argument("--save-baseline", metavar="FILE",
                        help="write this kernel's counts and layout as a baseline file")
    parser.add_argument("--baseline-label", default="an earlier kernel",
                        help="what the saved baseline is, for the printout")
    args = parser.parse_args()

    build_dir = Path(args.build_dir)
    build_dir.mkdir(parents=True, exist_ok=True)
    cuobjdump, nvdisasm = ensure_tools(build_dir)
    nvcc = find_nvcc()
    baseline = json.loads(Path(args.baseline).read_text()) if args.baseline and Path(args.baseline).exists() else None

    print("search_kernel report")
    print("  model (tools/kernel_report/throughput_model.py, which names the source of every rate):")
    print("    limits in SM clocks per warp-nonce (32 nonces): issue (1 warp instruction per clock per")
    print("    SMSP, 4 SMSPs); FMA pipe (IMAD 2 clocks, IMAD.WIDE/IMAD.HI 4, per SMSP); ALU pipe (2 clocks");
    print("    per SMSP); L1/shared wavefronts (1 per clock per SM, bank conflicts and cache lines of")
    print("    each gather); L2 and DRAM bandwidth of the L1 misses. The largest binds; nonces/s =")
    print("    SMs x clock x 32 / binding clocks, on the architecture's reference GPU.")
    status = 0
    saved = {"kernel": args.baseline_label, "layout": layout_to_json(CURRENT_LAYOUT), "arches": {}}
    summary = []
    for arch in args.arch:
        if arch not in model.GPUS:
            fail(f"no reference GPU for sm_{arch} in throughput_model.py")
        gpu = model.GPUS[arch]
        m = measure(nvcc, cuobjdump, nvdisasm, Path(args.unit), arch, build_dir)
        saved["arches"][arch] = m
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
        print(f"  mix per nonce (all paths of the loops): FMA pipe {fma} (IMAD.WIDE/HI {wide}) · ALU pipe {alu}"
              f" (LOP3 {lop3}) · other {sum(counts.values()) - fma - alu}")
        new = model.evaluate(gpu, counts, m["stack"], CURRENT_LAYOUT)
        print(f"  this kernel on {gpu.name}, {gpu.sms} SMs at {gpu.clock_hz / 1e9:.3f} GHz:"
              f" shared carveout {new['carveout'] // 1024} KB, L1 left {new['l1_bytes'] // 1024} KB,"
              f" L1-cached footprint {new['footprint'] // 1024} KB (hit {new['hit']:.0%}),"
              f" L2 traffic {new['l2_bytes'] / 1024:.1f} KB per warp-nonce")
        for opcode, n, text in new["rows"]:
            print(f"    {opcode:<20} {n:>8} per nonce  {text}")
        print("\n".join(model.describe(gpu, new)))
        print(f"  estimate: {new['rate'] / 1e6:.2f} Mnonce/s, bound by {new['binding']}")
        line = f"sm_{arch} on {gpu.name}: {new['rate'] / 1e6:.2f} Mnonce/s ({new['binding']})"
        if baseline and arch in baseline["arches"]:
            b = baseline["arches"][arch]
            old = model.evaluate(gpu, b["counts"], b["stack"], layout_from_json(baseline["layout"]))
            print(f"  baseline ({baseline['kernel']}): {b['per_nonce']} instructions per nonce,"
                  f" registers {b['registers']}, stack {b['stack']} B; L1-cached footprint"
                  f" {old['footprint'] // 1024} KB (hit {old['hit']:.0%}), L2 traffic"
                  f" {old['l2_bytes'] / 1024:.1f} KB per warp-nonce")
            for opcode, n, text in old["rows"]:
                print(f"    {opcode:<20} {n:>8} per nonce  {text}")
            print("\n".join(model.describe(gpu, old)))
            print(f"  baseline estimate: {old['rate'] / 1e6:.2f} Mnonce/s, bound by {old['binding']}")
            line += (f" · baseline {old['rate'] / 1e6:.2f} Mnonce/s ({old['binding']})"
                     f" · ratio {new['rate'] / old['rate']:.2f}x")
        summary.append(line)
        if m["registers"] > 64 or m["spill_stores"] or m["spill_loads"]:
            status = 1
    print("summary")
    for line in summary:
        print(f"  {line}")
    if args.save_baseline:
        saved["kernel"] = args.baseline_label
        Path(args.save_baseline).write_text(json.dumps(saved, indent=1) + "\n")
        print(f"baseline written to {args.save_baseline}")
    if status:
        print("kernel_report: the kernel exceeds 64 registers or spills", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
