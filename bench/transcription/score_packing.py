"""Scores the packing benchmark: the product's and the bare model's CER on each file of the
two-party recording, and the wall seconds of each side with their ratio.

    python score_packing.py <dir> <seconds-per-file>
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from error_rates import characters, edit_distance  # noqa: E402


def read(path):
    with open(path) as f:
        return f.read()


work, seconds = sys.argv[1], float(sys.argv[2])
product_wall, product_cpu = map(float, read(f"{work}/product.times").split()[:2])
bare_cpu = sum(map(float, read(f"{work}/bare.cpu").split()[1:3]))
bare_wall = sum(float(line.split()[1]) for line in read(f"{work}/bare.times").splitlines()
                if line.strip())
totals = {"product": [0, 0], "bare": [0, 0]}
for source in ("mic", "system"):
    reference = characters(read(f"{work}/ja.{source}.txt"))
    for side, path in (("product", f"{work}/product.{source}.txt"),
                       ("bare", f"{work}/ja.{source}.48k.bare.txt")):
        errors = edit_distance(reference, characters(read(path)))
        totals[side][0] += errors
        totals[side][1] += len(reference)
        print(f"{side:8s}{source:8s}CER {100.0 * errors / len(reference):6.2f}%  "
              f"({errors}/{len(reference)} characters)")
cer = {side: 100.0 * e / n for side, (e, n) in totals.items()}
print(f"audio: two files of {seconds:.1f} s")
print(f"product wall {product_wall:8.2f} s  CER {cer['product']:.2f}%")
print(f"bare    wall {bare_wall:8.2f} s  CER {cer['bare']:.2f}%")
print(f"wall ratio product/bare {product_wall / bare_wall:.3f} (target <= 0.7)")
print(f"CPU seconds: engine for the product {product_cpu:.2f}, bare process {bare_cpu:.2f}, "
      f"ratio {product_cpu / bare_cpu:.3f}")
print(f"CER difference product-bare {cer['product'] - cer['bare']:+.2f} points (target <= 0)")
