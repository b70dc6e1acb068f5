#!/usr/bin/env python3
"""Writes the source of a large firmware for the symbol benchmark.

usage: symbols_firmware.py OUT_DIR VARIABLES FILES

VARIABLES globals spread over FILES C files, one in four a struct (of 50
struct types with nested structs, arrays and bit fields), the others
integers, floats and arrays. Deterministic: the same arguments give the
same files. Also writes names.txt, one expression per line, for lookups.
"""
import os
import sys


def main():
    out, count, files = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    os.makedirs(out, exist_ok=True)
    types = []
    header = ["#include <stdint.h>", ""]
    for t in range(50):
        header += [f"struct point_{t} {{ int16_t x; int16_t y; }};",
                   f"struct block_{t} {{",
                   f"  uint32_t id;",
                   f"  float gain[{1 + t % 4}];",
                   f"  struct point_{t} at;",
                   f"  unsigned ready : 1;",
                   f"  unsigned level : {1 + t % 7};",
                   f"  double total;",
                   f"}};", ""]
        types.append(f"struct block_{t}")
    with open(os.path.join(out, "big_types.h"), "w") as f:
        f.write("\n".join(header))
    scalars = ["uint8_t", "int16_t", "uint32_t", "float", "double", "int64_t"]
    names = []
    per_file = (count + files - 1) // files
    for k in range(files):
        lines = ['#include "big_types.h"', ""]
        for i in range(k * per_file, min(count, (k + 1) * per_file)):
            if i % 4 == 0:
                t = (i // 4) % 50
                lines.append(f"__attribute__((used)) {types[t]} var_{i};")
                names.append(f"var_{i}.at.y" if i % 8 == 0 else f"var_{i}.gain[0]")
            elif i % 4 == 1:
                lines.append(f"__attribute__((used)) {scalars[i % 6]} var_{i}[{2 + i % 5}];")
                names.append(f"var_{i}[1]")
            else:
                lines.append(f"__attribute__((used)) {scalars[i % 6]} var_{i};")
                names.append(f"var_{i}")
        with open(os.path.join(out, f"big_{k}.c"), "w") as f:
            f.write("\n".join(lines) + "\n")
    step = max(1, len(names) // 1000)
    with open(os.path.join(out, "names.txt"), "w") as f:
        f.write("\n".join(names[::step][:1000]) + "\n")


if __name__ == "__main__":
    main()
