"""Reads the machine code of the built GPU module, with no GPU needed.

    python scripts/check_device_code.py MODULE.so            # the arithmetic check
    python scripts/check_device_code.py MODULE.so --counts sm_89 [--counts-of OTHER.so]

The check reads the module's PTX (cuobjdump -ptx) and fails on any
approximate or flush-to-zero instruction (.approx, div.full, .ftz): the device
must compute what the host computes, bit for bit. One use of an approximate
instruction is exact and allowed: the compiler's 64/128-bit integer division
seeds its Newton steps with rcp.approx.f32 of an integer's bits (moved in from
an integer register, and the result straight back to one), and the integer
steps that follow make the quotient exact.

--counts prints the static SASS instruction count of the step, collision and
scan kernels for one architecture (next to another module's with
--counts-of, to compare two builds), then what one ray of the common scan
pass runs: the instructions of its set-up, of each jump of its walk and of
its hit, read off the kernel's control flow (see ray_path).

cuobjdump comes with the CUDA toolkit or from PyPI (nvidia-cuda-cuobjdump);
it is looked for on PATH, then in the Python environment's nvidia packages.
"""

import argparse
import glob
import heapq
import os
import re
import shutil
import subprocess
import sys
import sysconfig

FORBIDDEN = re.compile(r"\.approx|div\.full|\.ftz")
KERNELS = ("StepBody", "CollidedBody", "RangeEachBody", "RangeFinishBody")
MODELS = ("DiffDrive", "BicycleDynamics", "Bicycle")
SHAPES = ("CircleCollision", "PolygonCollision")


def cuobjdump():
    found = shutil.which("cuobjdump")
    if found:
        return found
    site = sysconfig.get_paths()["purelib"]
    for path in sorted(glob.glob(os.path.join(site, "nvidia", "*", "bin", "cuobjdump"))):
        return path
    sys.exit("check_device_code: cuobjdump not found (pip install nvidia-cuda-cuobjdump)")


def run(module, *args):
    out = subprocess.run([cuobjdump(), *args, module], capture_output=True, text=True)
    if out.returncode != 0:
        sys.exit(f"check_device_code: cuobjdump {' '.join(args)} {module} failed: {out.stderr.strip()}")
    return out.stdout


def functions(ptx):
    """(name, lines) of every .entry and .func in the PTX."""
    name, lines = None, []
    for line in ptx.splitlines():
        m = re.search(r"\.(?:entry|func)\s+(?:\([^)]*\)\s*)?([\w$]+)", line)
        if m and not line.lstrip().startswith("//"):
            if name:
                yield name, lines
            name, lines = m.group(1), []
        lines.append(line.strip())
    if name:
        yield name, lines


def integer_division_seed(lines, k):
    """Whether lines[k], an rcp.approx.f32, only seeds an integer division:
    its operand holds an integer's bits (every write to it moves them in from
    an integer register; a loop may set it up once, before the loop) and its
    result is only ever moved back to integer registers."""
    m = re.match(r"rcp\.approx\.f32\s+(%f\d+),\s*(%f\d+);", lines[k])
    if not m:
        return False
    dst, src = m.groups()
    writes = [line for line in lines if re.match(rf"[\w.]+\s+{re.escape(src)},", line)]
    if not writes or not all(re.match(rf"mov\.b32\s+{re.escape(src)},\s*%r\d+;", line) for line in writes):
        return False
    uses = [line for j, line in enumerate(lines) if j != k and re.search(rf"{re.escape(dst)}\b", line)]
    return bool(uses) and all(re.match(rf"mov\.b32\s+%r\d+,\s*{re.escape(dst)};", line) for line in uses)


def offenders(ptx):
    """(functions read, integer-division seeds, [(function, line)] of every
    approximate or flush-to-zero instruction) in PTX text."""
    bad, seeds, count = [], 0, 0
    for name, lines in functions(ptx):
        count += 1
        for k, line in enumerate(lines):
            if FORBIDDEN.search(line):
                if integer_division_seed(lines, k):
                    seeds += 1
                else:
                    bad.append((name, line))
    return count, seeds, bad


def check(module):
    count, seeds, bad = offenders(run(module, "-ptx"))
    if count == 0:
        sys.exit(f"check_device_code: no PTX functions in {module}")
    if bad:
        print(f"{len(bad)} approximate or flush-to-zero instructions in {module}:")
        for name, line in bad[:20]:
            print(f"  {name[:100]}: {line}")
        return 1
    print(f"device arithmetic: no approximate or flush-to-zero instruction in {count} PTX functions "
          f"({seeds} exact integer-division seeds)")
    return 0


def sass_functions(module, arch):
    """{kernel label: [(address, instruction)]} of the step, collision and
    scan kernels, subroutines included."""
    functions, label = {}, None
    for line in run(module, "-sass", "-arch", arch).splitlines():
        m = re.match(r"\s*Function : (\S+)", line)
        if m:
            name = m.group(1)
            kind = next((k for k in KERNELS if k in name), None)
            model = next((d for d in MODELS if d in name), "")
            shape = next((s for s in SHAPES if s in name), "")
            label = f"{kind} {model} {shape.replace('Collision', '')}" if kind else None
            if label:
                functions[label] = []
            continue
        m = re.match(r"\s*/\*([0-9a-f]{4,})\*/\s+([^;]*);", line)
        if label and m:
            functions[label].append((int(m.group(1), 16), m.group(2).strip()))
    return functions


def sass_counts(module, arch):
    """{kernel label: instructions} for the step, collision and scan kernels."""
    return {label: len(code) for label, code in sass_functions(module, arch).items()}


def blocks_of(code):
    """The control-flow graph of one kernel: {start address: (instructions,
    successors, subroutine called or None)}, the main body's blocks only
    (subroutines are reached by CALL and counted at the call)."""
    at = {a: k for k, (a, _) in enumerate(code)}
    target = re.compile(r"\bBRA\s+(?:!?U?P\w+,\s*)?(0x[0-9a-f]+)")
    leaders = {code[0][0]}
    for k, (a, text) in enumerate(code):
        m = target.search(text) or re.search(r"CALL\.\S+\s+(0x[0-9a-f]+)", text)
        if m:
            leaders.add(int(m.group(1), 16))
        if re.search(r"\b(BRA|EXIT|CALL|RET)", text) and k + 1 < len(code):
            leaders.add(code[k + 1][0])
    blocks, seen, todo = {}, set(), [code[0][0]]
    while todo:
        start = todo.pop()
        if start in seen:
            continue
        seen.add(start)
        k = at[start]
        n = 1
        while k + n < len(code) and code[k + n][0] not in leaders:
            n += 1
        last = code[k + n - 1][1]
        nxt = code[k + n][0] if k + n < len(code) else None
        conditional = last.startswith("@")
        succ, call = [], None
        m = target.search(last)
        if m:
            succ.append(int(m.group(1), 16))
            if conditional or re.search(r"BRA\s+!?U?P\w+,", last):
                succ.append(nxt)
        elif "EXIT" in last or "RET" in last:
            if conditional:
                succ.append(nxt)
        else:
            if "CALL" in last:
                call = int(re.search(r"(0x[0-9a-f]+)", last.split("CALL", 1)[1]).group(1), 16)
            succ.append(nxt)
        blocks[start] = (n, [s for s in succ if s is not None], call)
        todo.extend(s for s in succ if s is not None)
    return blocks


def subroutine_length(code, start):
    """Instructions from a subroutine's entry to its return."""
    n = 0
    for a, text in code:
        if a >= start:
            n += 1
            if text.startswith("RET"):
                return n
    return n


def ray_path(code):
    """(set-up, per jump, hit) instruction counts of a thread of the common
    scan pass, from its machine code: the fewest instructions from the
    kernel's entry to the beam's walk (a beam with nothing unusual takes
    that path: each rarer case, a clipped end, a line leaving the grid, a
    division's slow path, only adds code), the fewest of one jump of the
    walk's loop, and the fewest from the loop's head through the square
    root of a hit's distance to the kernel's end (the last cell read, the
    range, the store). A ray that jumps k times before its hit runs
    set-up + k per jump + hit. Subroutines count at their calls."""
    blocks = blocks_of(code)
    back = [(a, s) for a, (_, succ, _) in blocks.items() for s in succ if s <= a]
    if len(back) != 1:
        raise ValueError(f"expected the walk as the one loop, found {len(back)} backward branches")
    latch, head = back[0]
    index = {a: k for k, (a, _) in enumerate(code)}
    text = {a: [t for _, t in code[index[a]:index[a] + n]] for a, (n, _, _) in blocks.items()}
    cost = {a: n + (subroutine_length(code, call) if call is not None else 0)
            for a, (n, _, call) in blocks.items()}

    def shortest(src, targets):  # instructions from src's first to a target's last, without the loop's branch back
        best, heap = {src: cost[src]}, [(cost[src], src)]
        while heap:
            d, a = heapq.heappop(heap)
            if a in targets:
                return d
            if d == best[a]:
                for s in blocks[a][1]:
                    if s > a and d + cost[s] < best.get(s, float("inf")):
                        best[s] = d + cost[s]
                        heapq.heappush(heap, (best[s], s))
        raise ValueError(f"no path from {src:#x} to {sorted(targets)}")

    root = {a for a, lines in text.items() if any("SQRT" in t or "MUFU.RSQ" in t for t in lines)}
    exits = {a for a, lines in text.items() if "EXIT" in lines[-1]}
    hit = min(shortest(head, {r}) - cost[r] + shortest(r, exits) for r in root)
    return shortest(code[0][0], {head}) - cost[head], shortest(head, {latch}), hit


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("module")
    parser.add_argument("--counts", metavar="ARCH", help="print SASS instruction counts for ARCH (e.g. sm_89)")
    parser.add_argument("--counts-of", metavar="OTHER", help="another module to compare the counts with")
    args = parser.parse_args()
    if not args.counts:
        sys.exit(check(args.module))
    mine = sass_counts(args.module, args.counts)
    other = sass_counts(args.counts_of, args.counts) if args.counts_of else {}
    print(f"{'kernel (' + args.counts + ')':45} {'instructions':>12}" + (f" {'other':>8} {'ratio':>6}" if other else ""))
    for label in sorted(mine):
        row = f"{label:45} {mine[label]:12d}"
        if label in other:
            row += f" {other[label]:8d} {mine[label] / other[label]:6.2f}"
        print(row)
    print_rays(args.module, args.counts_of, args.counts)


def print_rays(module, other, arch):
    """What a ray of the common scan pass runs (see ray_path), and the ratio
    to another module's for rays of k jumps."""
    def paths(m):
        return {label: ray_path(code) for label, code in sass_functions(m, arch).items()
                if label.startswith("RangeEachBody")}

    mine, theirs = paths(module), paths(other) if other else {}
    print(f"\ncommon scan pass, instructions of a ray that hits after k jumps ({arch}): set-up + per jump k + hit")
    for label, (setup, jump, hit) in sorted(mine.items()):
        row = f"{label:45} {setup} + {jump} k + {hit}"
        if label in theirs:
            s0, j0, h0 = theirs[label]
            ratios = ", ".join(f"{(setup + jump * k + hit) / (s0 + j0 * k + h0):.3f} (k={k})" for k in (0, 1, 4, 16))
            row += f"; other {s0} + {j0} k + {h0}; ratio {ratios}"
        print(row)


if __name__ == "__main__":
    main()
