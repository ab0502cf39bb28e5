"""Driver of the cycle-level simulation of one SM (sm_cycle_sim.cpp).

It turns the per-nonce SASS path that kernel_report extracts into the
simulator's input: for each distinct instruction its pipe, the registers it
writes and reads (from its operands), and what it accesses (which table row a
shared gather reads, which stack slot a local access touches); then the path
as a sequence of instruction ids. It builds the simulator with the host C++
compiler into the report's build folder on first use (a second or two) and
runs it once per parameter set.

Reading the operands: the first operand is the destination, with the predicates
that directly follow it (carry outs, ISETP's pair); stores, branches and
barriers write nothing. A 64-bit access (.64) or IMAD.WIDE writes a register
pair, a .128 access four registers; IMAD.WIDE reads its addend as a pair and a
store its data as two or four registers. RZ and PT are constants, not
dependencies. Registers the simulator tracks: R0..R255 as 0..255, predicates
P0..P6 as 256..262, uniform registers UR0.. as 264.., uniform predicates at 330...
"""

import os
import re
import shutil
import subprocess
from pathlib import Path

import throughput_model as model

HERE = Path(__file__).resolve().parent
SOURCE = HERE / "sm_cycle_sim.cpp"

PIPE = {"none": 0, "alu": 1, "fma": 2, "fma_wide": 3}
MEMORY = {"none": 0, "shared": 1, "local_load": 2, "local_store": 3, "global": 4, "constant": 5,
          "branch": 6}
BRANCH_OPS = {"BRA", "CALL", "RET", "EXIT", "BREAK", "BSSY", "BSYNC", "WARPSYNC", "YIELD", "BAR", "NOP",
              "JMP", "BRX"}
STORE_OPS = {"STL", "STS", "STG", "ST", "RED"}
REGISTER = re.compile(r"(?<![A-Za-z0-9_])(U?R[0-9]+|U?P[0-6])(?![0-9])")


def register_id(token):
    if token.startswith("UR"):
        return 264 + int(token[2:])
    if token.startswith("UP"):
        return 330 + int(token[2:])
    if token.startswith("R"):
        return int(token[1:])
    return 256 + int(token[1:])


def split_operands(rest):
    """Operands at top level (commas inside [] or c[][] do not split)."""
    out, depth, cur = [], 0, ""
    for ch in rest:
        if ch == "[":
            depth += 1
        elif ch == "]":
            depth -= 1
        if ch == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        out.append(cur.strip())
    return out


def registers_in(operand):
    return [register_id(t) for t in REGISTER.findall(operand)]


def widen(regs, n):
    """A register and the next n-1 (a pair or a quad), when it is a general register."""
    out = []
    for r in regs:
        out.extend(range(r, r + n) if r < 256 else [r])
    return out


def operand_registers(opcode, rest, predicate):
    """(written, read) register ids of one instruction."""
    parts = opcode.split(".")
    f = parts[0]
    ops = split_operands(rest)
    width = 4 if ".128" in opcode else 2 if ".64" in opcode else 1
    written, read = [], []
    if predicate:
        read += registers_in(predicate)
    if f in BRANCH_OPS:
        for o in ops:
            read += registers_in(o)
        return written, read
    if f in STORE_OPS:
        # [address], data
        for o in ops:
            if o.startswith("["):
                read += registers_in(o)
            else:
                read += widen(registers_in(o), width)
        return written, read
    if not ops:
        return written, read
    first = registers_in(ops[0])
    wide = f == "IMAD" and "WIDE" in parts
    written += widen(first, 2 if wide else width)
    k = 1
    limit = 2 if f in ("ISETP", "PLOP3") else 3
    while k < len(ops) and k < limit and re.fullmatch(r"!?U?P[0-6T]", ops[k]):
        written += [r for r in registers_in(ops[k])]
        k += 1
    rest_ops = ops[k:]
    for i, o in enumerate(rest_ops):
        regs = registers_in(o)
        if wide and i == len(rest_ops) - 1 and not o.startswith("c["):
            regs = widen(regs, 2)
        read += regs
    return written, read


def immediate_offset(operand):
    m = re.search(r"\[([^\]]*)\]", operand)
    if not m:
        return None, None
    inside = m.group(1)
    base = re.match(r"\s*(U?R[0-9]+|RZ)", inside)
    imm = re.search(r"([+-])\s*(0x[0-9a-f]+|[0-9]+)\s*$", inside)
    value = 0
    if imm:
        value = int(imm.group(2), 0) * (-1 if imm.group(1) == "-" else 1)
    elif re.fullmatch(r"\s*(0x[0-9a-f]+|[0-9]+)\s*", inside):
        return None, int(inside.strip(), 0)
    return (base.group(1) if base else None), value


def immediate_offset_of(operands):
    """(base register, immediate byte offset) of the address among the operands."""
    for o in split_operands(operands):
        if "[" in o:
            return immediate_offset(o)
    return None, None


def classify(opcode, rest, layout):
    """(pipe, memory kind, a, b) of one instruction; see sm_cycle_sim.cpp."""
    f = model.family(opcode)
    if f in model.FMA_OPS:
        pipe = "fma_wide" if model.is_half_rate_imad(opcode) else "fma"
    elif f in model.ALU_OPS:
        pipe = "alu"
    else:
        pipe = "none"
    ops = split_operands(rest)
    if f == "LDS":
        g = model.gather_for(layout, opcode)
        _, imm = immediate_offset(next(o for o in ops if "[" in o))
        return pipe, "shared", g.entries_at(imm or 0), g.entry
    if f in ("LDL", "STL"):
        base, imm = immediate_offset(next(o for o in ops if "[" in o))
        offset = imm if base == "R1" and imm is not None else -1
        return pipe, "local_load" if f == "LDL" else "local_store", model.access_bytes(opcode), offset
    if f == "LDG":
        g = model.gather_for(layout, opcode)
        return pipe, "global", g.row // g.entry, g.entry
    if f == "LDC":
        return pipe, "constant", 0, 0
    if f in BRANCH_OPS and f not in ("NOP", "BSSY"):
        return pipe, "branch", 0, 0
    return pipe, "none", 0, 0


def write_input(path, instrs, trace, layout):
    ids = {}
    lines = []
    seq = []
    for i in trace:
        if i not in ids:
            _, predicate, opcode, rest = instrs[i]
            written, read = operand_registers(opcode, rest, predicate)
            pipe, memory, a, b = classify(opcode, rest, layout)
            ids[i] = len(ids)
            lines.append(f"I {ids[i]} {PIPE[pipe]} {MEMORY[memory]} {a} {b} {len(written)} "
                         f"{' '.join(map(str, written))} {len(read)} {' '.join(map(str, read))}")
        seq.append(ids[i])
    with open(path, "w") as out:
        out.write("\n".join(lines) + "\n")
        out.write(f"T {len(seq)}\n")
        for k in range(0, len(seq), 64):
            out.write(" ".join(map(str, seq[k:k + 64])) + "\n")


def build(build_dir):
    exe = Path(build_dir) / "sm_cycle_sim"
    if exe.exists() and exe.stat().st_mtime >= SOURCE.stat().st_mtime:
        return exe
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")
    if not cxx:
        raise RuntimeError("no host C++ compiler to build the cycle simulation")
    subprocess.run([cxx, "-std=c++17", "-O2", "-o", str(exe), str(SOURCE)], check=True)
    return exe


def run(exe, input_path, params):
    args = [str(exe), str(input_path)] + [f"{k}={v}" for k, v in params.items()]
    result = subprocess.run(args, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(args)} failed ({result.returncode}):\n{result.stderr}")
    out = {}
    for line in result.stdout.splitlines():
        k, v = line.split("=", 1)
        out[k] = float(v)
    return out
