#!/usr/bin/env python3
"""Watch variables of a target: one line of values per sample.

    watch_variables.py --sim                          # a virtual V4 board
    watch_variables.py -d /dev/ttyUSB0 0x1000:u16 0x1004:f32
    watch_variables.py -c "RS232;port=COM3;speed=115200" 0x1000:u32 --count 10

Without variables it watches the signals of tlk-sim's board. Stops after
--count samples, or on Ctrl-C.
"""
import argparse
import sys
import time
from typing import Tuple

import tlkcom

SIM_SIGNALS = ["0x20000100:u32", "0x20000108:f32", "0x2000010c:f32", "0x20000110:f32"]


def parse_variable(text: str) -> Tuple[int, str]:
    address, _, type_name = text.partition(":")
    return int(address, 0), type_name or "u32"


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--sim", action="store_true", help="start tlk-sim (board v4)")
    where.add_argument("-d", "--device", help="serial device")
    where.add_argument("-c", "--connect", help="connect string")
    p.add_argument("-b", "--baud", type=int, default=115200)
    p.add_argument("--interval", type=float, default=0.2, help="seconds between samples")
    p.add_argument("--count", type=int, default=0, help="stop after this many samples")
    p.add_argument("variables", nargs="*", metavar="ADDR:TYPE")
    args = p.parse_args()

    names = args.variables or (SIM_SIGNALS if args.sim else [])
    if not names:
        p.error("name the variables to watch, as ADDRESS:TYPE")
    variables = [parse_variable(v) for v in names]
    if args.sim:
        session = tlkcom.open_sim(board="v4")
    elif args.device:
        session = tlkcom.open_serial(args.device, args.baud)
    else:
        session = tlkcom.open(args.connect)

    with session:
        print(f"# {session.info().board_name}")
        start = time.monotonic()
        n = 0
        try:
            while not args.count or n < args.count:
                values = [session.read(addr, t) for addr, t in variables]
                cells = [f"{name}={value:g}" if isinstance(value, float) else f"{name}={value}"
                         for name, value in zip(names, values)]
                print(f"t={time.monotonic() - start:.3f} " + " ".join(cells), flush=True)
                n += 1
                time.sleep(args.interval)
        except KeyboardInterrupt:
            pass
        except tlkcom.TlkError as e:
            print(f"error: {e}", file=sys.stderr)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
