#!/usr/bin/env python3
"""Tests of the kernel report's pieces that need no GPU toolkit: the SASS operand
reader, the table layout, the gather and cache models, and the cycle simulation
on small traces whose timing is known exactly.

    python3 tools/kernel_report/test_kernel_report.py
"""

import random
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True
import kernel_report  # noqa: E402
import sm_cycle_sim as sim  # noqa: E402
import throughput_model as model  # noqa: E402

P0 = 256


class OperandTest(unittest.TestCase):
    def test_written_and_read_registers(self):
        cases = [
            # opcode, operands, predicate, written, read
            ("IMAD.WIDE.U32", " R16, R10, 0x80088, R16 ", "", [16, 17], [10, 16, 17]),
            ("IMAD.WIDE.U32", " R12, R11, 0x80088, RZ ", "", [12, 13], [11]),
            ("LDS.64", " R2, [R2+0x5800] ", "", [2, 3], [2]),
            ("LDS.64", " R4, [R6.X8+0x10800] ", "", [4, 5], [6]),
            ("PRMT", " R6, R7, 0x4442, RZ ", "", [6], [7]),
            ("LDL.128", " R4, [R43] ", "", [4, 5, 6, 7], [43]),
            ("STL.128", " [R1+0x10], R4 ", "", [], [1, 4, 5, 6, 7]),
            ("STL", " [R1+0x40], RZ ", "", [], [1]),
            ("ISETP.GT.U32.AND", " P0, PT, R2, 0x2bf, PT ", "", [P0], [2]),
            ("IADD3", " R4, P0, R2, R3, RZ ", "", [4, P0], [2, 3]),
            ("IADD3.X", " R5, RZ, R7, RZ, P0, !PT ", "", [5], [7, P0]),
            ("LOP3.LUT", " P0, RZ, R2, 0x3, RZ, 0xc0, !PT ", "", [P0], [2]),
            ("SEL", " R2, R3, R4, P1 ", "", [2], [3, 4, P0 + 1]),
            ("BRA", " `(.L_x_1) ", "@P0", [], [P0]),
            ("LDC.64", " R2, c[0x3][R4] ", "", [2, 3], [4]),
        ]
        for opcode, operands, predicate, written, read in cases:
            with self.subTest(opcode=opcode, operands=operands):
                w, r = sim.operand_registers(opcode, operands, predicate)
                self.assertEqual(sorted(w), sorted(written))
                self.assertEqual(sorted(r), sorted(read))

    def test_address_offsets(self):
        cases = [(" R2, [R2+0x5800] ", ("R2", 0x5800)), (" R4, [R43] ", ("R43", 0)),
                 (" R4, [R6.X8+0x10800] ", ("R6", 0x10800)),
                 (" [R1+0x10], R4 ", ("R1", 0x10)), (" R2, R3 ", (None, None))]
        for operands, expected in cases:
            with self.subTest(operands=operands):
                self.assertEqual(sim.immediate_offset_of(operands), expected)


# A table of 8-byte entries: eleven rows of 512 bytes per constant, the last of 16 entries.
WIDE_ROWS = kernel_report.model.Layout(gathers=(
    model.Gather(opcode="LDS.64", space="shared", table="t", row=512, entry=8, footprint=6 * 5632,
                 rows=(64,) * 10 + (16,), table_bytes=5632),))


class LayoutTest(unittest.TestCase):
    def test_rows_of_the_shared_tables(self):
        # [constant][field][value]: the kernel's byte tables (eight rows of 256 entries per
        # constant), and eleven 6-bit rows whose field 10 has 4 bits.
        layouts = ((kernel_report.CURRENT_LAYOUT, 16384, 8, 2048, lambda field: 256),
                   (WIDE_ROWS, 5632, 11, 512, lambda field: 16 if field == 10 else 64),
                   (kernel_report.REFERENCE_LAYOUT, 5632, 11, 512, lambda field: 16 if field == 10 else 64))
        for layout, table, fields, row, entries in layouts:
            g = layout.gathers[0]
            for constant in range(6):
                for field in range(fields):
                    for within in (0, 8, 256, row - 8):
                        with self.subTest(row=row, constant=constant, field=field, within=within):
                            offset = constant * table + field * row + within
                            self.assertEqual(g.entries_at(offset), entries(field))

    def test_shared_gather_wavefronts(self):
        # 16 entries of 8 bytes fill the 32 banks once: a half-warp per wavefront, never a conflict.
        self.assertEqual(model.shared_gather_wavefronts(16, 8), 2.0)
        # 64 entries: two entries per bank pair, conflicts of at most 4 per half-warp.
        self.assertGreater(model.shared_gather_wavefronts(64, 8), 4.0)
        self.assertLessEqual(model.shared_gather_wavefronts(64, 8), 8.0)


class CacheTest(unittest.TestCase):
    def test_uniform_references_hit_capacity_over_footprint(self):
        hits = model.lru_hit_rates({"all": (1.0, 1000)}, 250)
        self.assertAlmostEqual(hits["all"], 0.25, places=3)

    def test_everything_fits(self):
        self.assertEqual(model.lru_hit_rates({"a": (1.0, 10), "b": (5.0, 10)}, 20), {"a": 1.0, "b": 1.0})

    def test_weighted_rates_against_a_simulated_lru(self):
        # 200 hot items referenced ten times as often as 2000 cold ones, in a cache of 400.
        hot, cold, capacity = 200, 2000, 400
        rng = random.Random(7)
        weights = [10.0] * hot + [1.0] * cold
        refs = rng.choices(range(hot + cold), weights=weights, k=200000)
        cache, hits, counted = {}, [0, 0], [0, 0]
        from collections import OrderedDict
        cache = OrderedDict()
        for t, item in enumerate(refs):
            cls = 0 if item < hot else 1
            hit = item in cache
            if hit:
                cache.move_to_end(item)
            else:
                cache[item] = True
                if len(cache) > capacity:
                    cache.popitem(last=False)
            if t > 20000:
                counted[cls] += 1
                hits[cls] += hit
        che = model.lru_hit_rates({"hot": (10.0, hot), "cold": (1.0, cold)}, capacity)
        self.assertAlmostEqual(che["hot"], hits[0] / counted[0], delta=0.03)
        self.assertAlmostEqual(che["cold"], hits[1] / counted[1], delta=0.03)


class CycleSimulationTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.exe = sim.build(cls.dir.name)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def run_trace(self, instrs, layout=WIDE_ROWS, **params):
        trace = list(range(len(instrs)))
        path = Path(self.dir.name) / "trace.txt"
        sim.write_input(path, instrs, trace, layout)
        out = sim.run(self.exe, path, params)
        self.assertEqual(out["issued"], len(instrs) * out["warp_nonces"])
        return out

    def test_a_dependent_chain_waits_the_latency(self):
        n, latency = 100, 5
        chain = [(0, "", "LOP3.LUT", " R2, R2, R3, RZ, 0x96, !PT ")] * n
        out = self.run_trace(chain, smsps=1, warps_per_smsp=1, nonces=1, alu_latency=latency)
        self.assertEqual(out["cycles"], (n - 1) * latency + 1)

    def test_independent_work_fills_the_pipe(self):
        n, warps = 200, 8
        independent = [(0, "", "LOP3.LUT", f" R{2 + i % 16}, R40, R41, RZ, 0x96, !PT ") for i in range(n)]
        out = self.run_trace(independent, smsps=1, warps_per_smsp=warps, nonces=1, alu_clocks=2)
        # The ALU pipe takes a warp instruction every 2 clocks: the warps share it.
        self.assertGreaterEqual(out["cycles"], 2 * n * warps - 1)
        self.assertLessEqual(out["cycles"], 2 * n * warps + 8)

    def test_two_pipes_overlap(self):
        n = 200
        mixed = []
        for i in range(n):
            mixed.append((0, "", "LOP3.LUT", f" R{2 + i % 8}, R40, R41, RZ, 0x96, !PT "))
            mixed.append((0, "", "IMAD.WIDE.U32", f" R{20 + 2 * (i % 8)}, R42, 0x11, RZ "))
        out = self.run_trace(mixed, smsps=1, warps_per_smsp=8, nonces=1, alu_clocks=2, wide_clocks=2)
        # Each pipe needs 2 clocks per warp instruction, issue one: the pipes run side by side.
        self.assertLessEqual(out["cycles"], 2 * n * 8 + 16)

    def test_shared_gathers_of_short_rows_are_conflict_free(self):
        lds = [(0, "", "LDS.64", f" R{2 + 2 * (i % 8)}, [R40+0x1400] ") for i in range(64)]
        out = self.run_trace(lds, smsps=4, warps_per_smsp=2, nonces=1)
        self.assertEqual(out["shared_wavefronts"], 2 * 64 * 8)


if __name__ == "__main__":
    unittest.main()
