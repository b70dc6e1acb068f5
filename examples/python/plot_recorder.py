#!/usr/bin/env python3
"""Record the sine and the square of tlk-sim (or of any board) and plot the capture.

    plot_recorder.py --sim                    # a virtual V4 board
    plot_recorder.py --sim --out capture.png  # save instead of showing
    plot_recorder.py -d /dev/ttyUSB0 --var 0x1000:f32 --var 0x1004:f32

The plot needs matplotlib; without it the capture is printed as a table.
"""
import argparse
import sys
from typing import List, Tuple

import tlkcom
from tlkcom import Trigger

SIM_VARS: List[Tuple[str, int, str]] = [("sine", 0x20000108, "f32"), ("square", 0x20000110, "f32")]


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--sim", action="store_true", help="start tlk-sim (board v4)")
    where.add_argument("-d", "--device", help="serial device")
    where.add_argument("-c", "--connect", help="connect string")
    p.add_argument("-b", "--baud", type=int, default=115200)
    p.add_argument("--var", action="append", default=[], metavar="ADDR:TYPE")
    p.add_argument("--samples", type=int, default=400)
    p.add_argument("--divisor", type=int, default=50, help="base times between samples")
    p.add_argument("--out", help="save the plot to this file")
    p.add_argument("--table", action="store_true", help="print the capture, do not plot")
    args = p.parse_args()

    variables: List[Tuple[str, int, str]] = [
        (v, int(v.split(":")[0], 0), v.partition(":")[2] or "u32") for v in args.var]
    if not variables:
        if not args.sim:
            p.error("name the variables to record with --var ADDR:TYPE")
        variables = SIM_VARS
    if args.sim:
        session = tlkcom.open_sim(board="v4")
    elif args.device:
        session = tlkcom.open_serial(args.device, args.baud)
    else:
        session = tlkcom.open(args.connect)

    with session:
        if args.sim:
            session.write(0x20000118, 20.0, "f32")  # 20 Hz, a few periods per capture
        trigger = Trigger(variables[0], 0.0 if variables[0][2].startswith("f") else 0, rising=True)
        capture = session.recorder().capture(variables, samples=args.samples,
                                             pretrigger=args.samples // 4, divisor=args.divisor,
                                             trigger=trigger)
    print(f"# {len(capture)} points, {capture.period * 1e6:g} us apart; t=0 at the trigger")

    try:
        if args.table:
            raise ImportError
        import matplotlib  # type: ignore[import]  # optional, and without type information
        if args.out:
            matplotlib.use("Agg")
        import matplotlib.pyplot as plt  # type: ignore[import]
    except ImportError:
        print("t_s " + " ".join(capture.labels))
        for row in capture.rows():
            print(" ".join(f"{x:.6g}" for x in row))
        return 0
    for label in capture.labels:
        plt.plot(capture.time, capture[label], label=label)
    plt.xlabel("time from trigger (s)")
    plt.legend()
    if args.out:
        plt.savefig(args.out)
    else:
        plt.show()
    return 0


if __name__ == "__main__":
    sys.exit(main())
