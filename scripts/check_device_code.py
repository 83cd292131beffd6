"""Reads the machine code of the built GPU module, with no GPU needed.

    python scripts/check_device_code.py MODULE.so            # the arithmetic check
    python scripts/check_device_code.py MODULE.so --counts sm_89 [--counts-of OTHER.so]

The check reads the module's PTX (cuobjdump -ptx) and fails on any
approximate or flush-to-zero instruction (.approx, div.full, .ftz): the device
must compute what the host computes, bit for bit. One use of an approximate
instruction is exact and allowed: the compiler's 64/128-bit integer division
seeds its Newton steps with rcp.approx.f32 of an integer's bits (moved in from
an integer register and straight back to one), and the integer steps that
follow make the quotient exact.

--counts prints the static SASS instruction count of the step, collision and
scan kernels for one architecture (next to another module's with
--counts-of, to compare two builds).

cuobjdump comes with the CUDA toolkit or from PyPI (nvidia-cuda-cuobjdump);
it is looked for on PATH, then in the Python environment's nvidia packages.
"""

import argparse
import glob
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
    its operand holds an integer's bits, moved in just before, and its result
    is only ever moved back to integer registers."""
    m = re.match(r"rcp\.approx\.f32\s+(%f\d+),\s*(%f\d+);", lines[k])
    if not m or k == 0:
        return False
    dst, src = m.groups()
    if not re.match(rf"mov\.b32\s+{re.escape(src)},\s*%r\d+;", lines[k - 1]):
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


def sass_counts(module, arch):
    """{kernel label: instructions} for the step, collision and scan kernels."""
    counts, label = {}, None
    for line in run(module, "-sass", "-arch", arch).splitlines():
        m = re.match(r"\s*Function : (\S+)", line)
        if m:
            name = m.group(1)
            kind = next((k for k in KERNELS if k in name), None)
            model = next((d for d in MODELS if d in name), "")
            shape = next((s for s in SHAPES if s in name), "")
            label = f"{kind} {model} {shape.replace('Collision', '')}" if kind else None
            if label:
                counts[label] = 0
        elif label and re.match(r"\s*/\*[0-9a-f]{4,}\*/\s+\S", line):
            counts[label] += 1
    return counts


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


if __name__ == "__main__":
    main()
