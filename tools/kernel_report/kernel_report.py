#!/usr/bin/env python3
"""Kernel report: what the search kernel costs on each GPU architecture.

For sm_86, sm_89 and sm_120 it compiles the CUDA unit (cuda/zelk_reference.cu)
to machine code and prints the kernel's registers and spill bytes, and the
number of SASS instructions it executes per nonce, read from the disassembly
of the per-nonce path; from those it estimates nonces per second on a named
reference GPU by the issue-rate model stated in the output.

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
import os
import re
import shutil
import subprocess
import sys
import venv
from pathlib import Path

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

# Reference GPUs for the estimate: SM count and boost clock.
REFERENCE_GPUS = {
    "rtx4090": ("NVIDIA GeForce RTX 4090 (sm_89)", 128, 2.52e9),
    "rtx3090": ("NVIDIA GeForce RTX 3090 (sm_86)", 82, 1.695e9),
    "rtx5090": ("NVIDIA GeForce RTX 5090 (sm_120)", 170, 2.407e9),
}
# Each architecture is estimated on its own reference GPU unless one is named.
REFERENCE_FOR_ARCH = {"86": "rtx3090", "89": "rtx4090", "120": "rtx5090"}

# Opcodes by execution pipe for the issue model. Per SM sub-partition the
# scheduler issues one warp instruction per cycle; the integer ALU pipe and
# the IMAD (FMA-heavy) pipe are 16 lanes wide, so each accepts one warp
# instruction every two cycles.
ALU_OPS = {"LOP3", "LOP", "SHF", "IADD3", "ISETP", "SEL", "PRMT", "LEA", "FLO", "POPC", "IABS", "IMNMX",
           "VIMNMX", "PLOP3", "BMSK", "SGXT", "BREV", "LEA_HI", "IADD"}
IMAD_OPS = {"IMAD", "IMUL", "IDP"}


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
        seen, stack = set(), [entry]
        while stack:
            n = stack.pop()
            if n not in seen:
                seen.add(n)
                stack.extend(blocks[n][2])
                stack.extend(blocks[n][3])
        return seen

    def mix_of(block_set, scale, mix):
        for b in block_set:
            for _, _, op, _ in instrs[blocks[b][0]:blocks[b][1]]:
                mix[op.split(".")[0]] = mix.get(op.split(".")[0], 0) + scale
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    root = ROOT
    arches = read_architectures()
    parser.add_argument("--build-dir", default=str(root / "build" / "kernel_report"))
    parser.add_argument("--arch", nargs="+", default=arches, choices=arches)
    parser.add_argument("--unit", default=str(root / "cuda" / "zelk_reference.cu"),
                        help="the CUDA unit to compile (default: cuda/zelk_reference.cu)")
    parser.add_argument("--reference-gpu", choices=sorted(REFERENCE_GPUS),
                        help="estimate every architecture on this GPU (default: one per architecture)")
    args = parser.parse_args()

    build_dir = Path(args.build_dir)
    build_dir.mkdir(parents=True, exist_ok=True)
    cuobjdump, nvdisasm = ensure_tools(build_dir)
    nvcc = find_nvcc()

    print("search_kernel report")
    print(f"  model: per SM sub-partition one warp instruction issued per cycle; the integer ALU pipe")
    print(f"         ({', '.join(sorted(['LOP3', 'SHF', 'IADD3', 'ISETP', 'SEL', 'PRMT', 'LEA']))}, ...) and the IMAD")
    print(f"         pipe take one warp instruction every two cycles each; memory latency hidden.")
    print(f"         cycles per warp-nonce = max(all, 2 x ALU, 2 x IMAD); a GPU issues on")
    print(f"         SMs x 4 sub-partitions at its boost clock")
    status = 0
    for arch in args.arch:
        name, sms, clock = REFERENCE_GPUS[args.reference_gpu or REFERENCE_FOR_ARCH[arch]]
        cubin = build_dir / f"zelk_reference_sm_{arch}.cubin"
        log = compile_unit(nvcc, Path(args.unit), arch, cubin)
        regs, stack = resource_usage(cuobjdump, cubin)
        stores, loads = spill_bytes(log, arch)
        sass = run([str(nvdisasm), "-c", str(cubin)]).stdout
        (build_dir / f"search_kernel_sm_{arch}.sass").write_text(sass)
        instrs, labels = parse_sass(sass)
        total, details = per_nonce(instrs, labels)
        mix = details["mix"]
        alu = sum(v for k, v in mix.items() if k in ALU_OPS)
        imad = sum(v for k, v in mix.items() if k in IMAD_OPS)
        cycles = max(total, 2 * alu, 2 * imad)
        rate = sms * 4 * clock / cycles * 32  # a warp-nonce is 32 nonces
        print(f"sm_{arch}: registers {regs} · spill stores {stores} B · spill loads {loads} B · stack {stack} B")
        it = details["iterations"]
        print(f"  SASS instructions per nonce: {total} (one iteration: permutation {it['permutation']},"
              f" full round {it['full rounds']}, full-round S-box {it['full-round S-boxes']},"
              f" partial round {it['partial rounds']})")
        print(f"  mix per nonce (all paths of the loops): ALU {alu} · IMAD {imad} · other {sum(mix.values()) - alu - imad}")
        print(f"  estimate on {name}, {sms} SMs at {clock / 1e9:.3f} GHz: {rate / 1e6:.2f} Mnonce/s"
              f" ({cycles} issue cycles per warp-nonce)")
        if regs > 64 or stores or loads:
            status = 1
    if status:
        print("kernel_report: the kernel exceeds 64 registers or spills", file=sys.stderr)
    return status


if __name__ == "__main__":
    sys.exit(main())
