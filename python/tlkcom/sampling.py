"""Scope, oscilloscope and recorder: sampling target variables.

A :class:`Scope` samples a set of variables in one exchange per sample::

    scope = session.scope([(0x20000100, "u32"), (0x20000108, "f32")])
    counter, sine = scope.sample()

A :class:`Recorder` samples inside the target, into a circular buffer around
a trigger, and hands back the capture as columns with a time axis (each a
:class:`Column`, whether or not numpy is installed)::

    rec = session.recorder()
    rec.setup([("sine", 0x20000108, "f32")], samples=500, pretrigger=100,
              trigger=tlkcom.Trigger(0x20000108, "f32", 0.5, rising=True))
    rec.start()
    rec.wait(timeout=5)
    capture = rec.read()
    capture.time, capture["sine"]

Variables are given as ``(address, type)``, ``(label, address, type)``, or a
name of the attached ELF file (``"signal.amplitude"``). A Scope or Recorder
belongs to one thread at a time; the session serialises the exchanges.
"""
from __future__ import annotations

import array
import ctypes
import struct
import time
from ctypes import POINTER, c_int, c_int32, c_uint8, c_uint16, c_uint32, c_uint64, c_void_p

from . import _library
from ._base import SessionBase, check_address, check_range
from .errors import Result, TlkTimeoutError
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple,
                    TypeVar, Union, cast, overload)

from .values import value_type

_T = TypeVar("_T", int, float)

if TYPE_CHECKING:

    from .info import RecorderLimits
    from .values import TypeSpec, Value, ValueType

    #: A sampled variable: a name of the attached ELF file, (address, type),
    #: (label, address, type) or a Variable.
    VariableSpec = Union[str, "Variable", Tuple[int, TypeSpec], Tuple[str, int, TypeSpec]]


class _ScopeVar(ctypes.Structure):
    _fields_ = [("size", c_uint8), ("address", c_uint32), ("buffer", c_void_p),
                ("bufferSize", c_uint32)]


class _OscSetup(ctypes.Structure):
    _fields_ = [("varCount", c_uint8)]


class _OscVar(ctypes.Structure):
    _fields_ = [("address", c_uint64), ("size", c_uint8)]


class _RecorderSetup(ctypes.Structure):
    _fields_ = [("totalSamples", c_uint32), ("pretriggerSamples", c_uint32),
                ("timeDivisor", c_uint32), ("varCount", c_uint8)]


class _RecorderVar(ctypes.Structure):
    _fields_ = [("address", c_uint64), ("threshold", c_uint64), ("size", c_uint8),
                ("flags", c_uint8)]


class _RecorderInfo(ctypes.Structure):
    _fields_ = [("bufferAddress", c_uint64), ("pointSize", c_uint32), ("pointCount", c_uint32),
                ("startIndex", c_uint32), ("varCount", c_uint16), ("status", c_uint8)]


assert ctypes.sizeof(_ScopeVar) == 24 and ctypes.sizeof(_OscVar) == 16
assert ctypes.sizeof(_RecorderSetup) == 16 and ctypes.sizeof(_RecorderVar) == 24
assert ctypes.sizeof(_RecorderInfo) == 24

H, R = c_void_p, c_int32
_library.extend({
    "TlkSetupScope": (R, [H, c_int, POINTER(_ScopeVar)]),
    "TlkReadScope": (R, [H]),
    "TlkSetupOscilloscope": (R, [H, c_int, POINTER(_OscSetup), POINTER(_OscVar)]),
    "TlkReadOscilloscopeData": (R, [H, c_int, c_void_p, c_uint32, c_int]),
    "TlkSetupRecorder": (R, [H, c_int, POINTER(_RecorderSetup), POINTER(_RecorderVar)]),
    "TlkControlRecorder": (R, [H, c_int, c_int]),
    "TlkGetRecorderStatus": (R, [H, c_int, POINTER(c_uint8)]),
    "TlkGetRecorderInfo": (R, [H, c_int, POINTER(_RecorderInfo)]),
    "TlkGetRecorderName": (R, [H, c_int, ctypes.c_char_p, c_int]),
    "TlkReadRecorderData": (R, [H, c_int, POINTER(_RecorderInfo), c_void_p, c_uint32, c_int]),
})

# Bits of a recorder variable's flags.
RECVAR_CMP_UNSIGNED = 0x01
RECVAR_CMP_SIGNED = 0x02
RECVAR_CMP_FLOAT = 0x03
RECVAR_TRIGGER_ONLY = 0x04
RECVAR_TRIG_COND1 = 0x10  #: the value rises to the threshold or above
RECVAR_TRIG_COND2 = 0x20  #: the value falls to the threshold or below
RECVAR_RAW_THRESHOLD = 0x80

RECCTL_NONE, RECCTL_START, RECCTL_STOP = 0, 1, 2
#: Recorder states of legacy targets (V4 targets report 1 idle, 2 running, 3 triggered, 5 done).
RECSTATE_IDLE, RECSTATE_RUNNING, RECSTATE_TRIGGERED, RECSTATE_PREPARED = 1, 2, 3, 5


class Variable:
    """One sampled variable: a label, its target address and its type."""

    __slots__ = ("label", "address", "type")

    def __init__(self, label: str, address: int, type: "ValueType"):
        self.label = label
        self.address = address
        self.type = type

    def __repr__(self) -> str:
        return f"Variable({self.label!r}, 0x{self.address:x}, {self.type.name!r})"


def _variable(session: SessionBase, spec: "VariableSpec") -> Variable:
    if isinstance(spec, Variable):
        return spec
    if isinstance(spec, str):
        sym = session.symbol(spec)
        if sym.type is None or sym.is_bit_field:
            raise TypeError(f"{spec} is a {sym.type_name}: only whole numbers can be sampled")
        t = value_type(sym.type if sym.type != "bool" else sym.size)
        return Variable(spec, sym.address, t)
    if isinstance(spec, tuple) and len(spec) == 2:
        address, type_spec = cast("Tuple[int, TypeSpec]", spec)  # checked by check_address
        addr, t = check_address(address), value_type(type_spec)
        return Variable(f"0x{addr:x}:{t.name}" if t.format else f"0x{addr:x}", addr, t)
    if isinstance(spec, tuple) and len(spec) == 3:
        label, address, type_spec = cast("Tuple[str, int, TypeSpec]", spec)
        return Variable(str(label), check_address(address), value_type(type_spec))
    raise TypeError("a variable is (address, type), (label, address, type) or a name, "
                    f"not {spec!r}")


def _variables(session: SessionBase, specs: "Sequence[VariableSpec]") -> "List[Variable]":
    out = [_variable(session, s) for s in specs]
    if not out:
        raise ValueError("name at least one variable")
    for v in out:
        if v.type.size not in (1, 2, 4, 8):
            raise ValueError(f"{v.label}: sampled variables have 1, 2, 4 or 8 bytes")
    return out


class Scope:
    """Samples its variables in one exchange per :meth:`sample`.

    Made by :meth:`tlkcom.Session.scope` (the legacy scope interface; on a V4
    target its oscilloscope instance 0) or :meth:`tlkcom.Session.oscilloscope`
    (a numbered oscilloscope instance).
    """

    def __init__(self, session: "Sampling", variables: "Sequence[VariableSpec]",
                 instance: "Optional[int]" = None):
        self._session = session
        self.variables = _variables(session, variables)
        self.instance = instance
        n = len(self.variables)
        if instance is None:
            # The session keeps the records and reads into these buffers until the next setup.
            self._buffers = [ctypes.create_string_buffer(v.type.size) for v in self.variables]
            records = (_ScopeVar * n)()
            for r, v, b in zip(records, self.variables, self._buffers):
                if v.address > 0xFFFFFFFF:
                    raise ValueError(f"{v.label}: the scope takes 32-bit addresses")
                r.size, r.address = v.type.size, v.address
                r.buffer, r.bufferSize = ctypes.cast(b, c_void_p), v.type.size
            self._records = records
            session._call("TlkSetupScope", "set up the scope", n, records)
            session._scope = self
        else:
            check_range(instance, "instance", 0, 0xFFFF)
            check_range(n, "the number of variables", 1, 255)
            osc_records = (_OscVar * n)()
            for o, v in zip(osc_records, self.variables):
                o.address, o.size = v.address, v.type.size
            setup = _OscSetup(n)
            session._call("TlkSetupOscilloscope", lambda: f"set up oscilloscope {instance}",
                          instance, ctypes.byref(setup), osc_records)
            self._size = sum(v.type.size for v in self.variables)
            self._buffer = ctypes.create_string_buffer(self._size)

    @property
    def labels(self) -> "List[str]":
        """The labels of the variables, in sample order."""
        return [v.label for v in self.variables]

    def sample(self) -> "Tuple[Value, ...]":
        """One sample: the values of the variables, in setup order."""
        s = self._session
        if self.instance is None:
            if getattr(s, "_scope", None) is not self:
                raise RuntimeError("another scope setup replaced this one: make the scope again")
            s._call("TlkReadScope", "read the scope")
            return tuple(v.type.unpack(b.raw) for v, b in zip(self.variables, self._buffers))
        s._call("TlkReadOscilloscopeData", lambda: f"read oscilloscope {self.instance}",
                self.instance, self._buffer, self._size, 1)
        raw = self._buffer.raw
        out: "List[Value]" = []
        pos = 0
        for v in self.variables:
            out.append(v.type.unpack(raw[pos:pos + v.type.size]))
            pos += v.type.size
        return tuple(out)

    def samples(self, count: int, interval: float = 0.0) -> "Iterator[Tuple[Value, ...]]":
        """Yields `count` samples, `interval` seconds apart (as well as the line allows)."""
        for i in range(count):
            if i and interval > 0:
                time.sleep(interval)
            yield self.sample()

    def __repr__(self) -> str:
        kind = "scope" if self.instance is None else f"oscilloscope {self.instance}"
        return f"<tlkcom.Scope {kind}: {', '.join(self.labels)}>"


class Trigger:
    """The trigger of a recorder: `variable` crossing `threshold`.

    `rising` True triggers when the value rises to the threshold or above,
    False when it falls to it or below. The comparison follows the type
    (unsigned, signed, IEEE floating point). With `record` False the trigger
    variable feeds only the trigger and is not recorded.
    """

    def __init__(self, variable: "VariableSpec", threshold: "Union[int, float]", rising: bool = True,
                 record: bool = False):
        self.variable = variable
        self.threshold = threshold
        self.rising = rising
        self.record = record

    def _record(self, v: Variable) -> _RecorderVar:
        t = v.type
        if t.is_float:
            cmp = RECVAR_CMP_FLOAT
            raw = int.from_bytes(struct.pack("<" + t.format, float(self.threshold)), "little")
        else:
            cmp = RECVAR_CMP_SIGNED if t.is_signed else RECVAR_CMP_UNSIGNED
            raw = int(self.threshold) & ((1 << (8 * t.size)) - 1)
        flags = cmp | (RECVAR_TRIG_COND1 if self.rising else RECVAR_TRIG_COND2)
        if not self.record:
            flags |= RECVAR_TRIGGER_ONLY
        return _RecorderVar(v.address, raw, t.size, flags)

    def __repr__(self) -> str:
        edge = "rising" if self.rising else "falling"
        return f"Trigger({self.variable!r}, {self.threshold!r}, {edge})"


class RecorderInfo:
    """What a recorder instance holds, as the target describes it (``TlkRecorderInfo``)."""

    __slots__ = ("buffer_address", "point_size", "point_count", "start_index", "var_count", "status")

    def __init__(self, c: _RecorderInfo):
        self.buffer_address = c.bufferAddress
        self.point_size = c.pointSize
        self.point_count = c.pointCount
        self.start_index = c.startIndex
        self.var_count = c.varCount
        self.status = c.status

    def __repr__(self) -> str:
        return ("RecorderInfo(" + ", ".join(f"{k}={getattr(self, k)}" for k in self.__slots__) + ")")


class Column(Sequence[_T]):
    """One column of a capture: a read-only sequence of the samples of one variable (ints,
    or floats for f32, f64 and the time axis), kept compactly in an ``array.array``.

    The same type whether or not numpy is installed: ``len``, indexing, slicing (a Column),
    iteration, ``tolist()``, ``min()``, ``max()``, ``mean()``; ``numpy.asarray(column)``
    makes a numpy array of the column's own dtype without a copy, and ``bytes(column)``
    gives its host-order bytes.
    """

    __slots__ = ("_data",)

    def __init__(self, data: "array.array[Any]"):
        self._data = data

    @property
    def typecode(self) -> str:
        """The ``array.array`` type code of the samples ("f" for f32, "I" for u32, ...)."""
        return self._data.typecode

    def __len__(self) -> int:
        return len(self._data)

    @overload
    def __getitem__(self, index: int) -> _T: ...

    @overload
    def __getitem__(self, index: slice) -> "Column[_T]": ...

    def __getitem__(self, index: "Union[int, slice]") -> "Union[_T, Column[_T]]":
        if isinstance(index, slice):
            return Column(self._data[index])
        return self._data[index]  # type: ignore[no-any-return]

    def __iter__(self) -> "Iterator[_T]":
        return iter(self._data)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Column):
            return self._data.tolist() == other._data.tolist()
        if isinstance(other, (list, tuple)):
            return self._data.tolist() == list(other)
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __bytes__(self) -> bytes:
        return self._data.tobytes()

    def __array__(self, dtype: Any = None, copy: Any = None) -> Any:
        import numpy
        a = numpy.frombuffer(self._data, dtype=self._data.typecode) if len(self._data) else \
            numpy.array([], dtype=self._data.typecode)
        return a if dtype is None else a.astype(dtype)

    def tolist(self) -> "List[_T]":
        """The samples as a list."""
        return self._data.tolist()

    def max(self) -> _T:
        """The largest sample (ValueError when the column is empty)."""
        return max(self._data)  # type: ignore[no-any-return]

    def min(self) -> _T:
        """The smallest sample (ValueError when the column is empty)."""
        return min(self._data)  # type: ignore[no-any-return]

    def mean(self) -> float:
        """The mean of the samples (ValueError when the column is empty)."""
        if not self._data:
            raise ValueError("the mean of an empty column")
        return float(sum(self._data)) / len(self._data)

    def __repr__(self) -> str:
        return f"Column({self._data.typecode!r}, {self._data.tolist()!r})"


class Capture:
    """A recorder capture as columns: ``capture["sine"]``, ``capture.time`` (seconds, 0 at the
    trigger point), ``capture.labels``. Every column, the time axis too, is a
    :class:`Column` (``.tolist()``, ``.max()``, ``numpy.asarray(column)``), whether or not
    numpy is installed."""

    def __init__(self, columns: "Dict[str, Column[Any]]", time_axis: "Column[float]",
                 period: float, pretrigger: int, info: RecorderInfo):
        self.columns = columns
        self.time = time_axis
        self.period = period          #: seconds between samples
        self.pretrigger = pretrigger  #: samples before the trigger point
        self.info = info

    @property
    def labels(self) -> "List[str]":
        """The labels of the recorded variables, in setup order."""
        return list(self.columns)

    def __getitem__(self, label: str) -> "Column[Any]":
        return self.columns[label]

    def __len__(self) -> int:
        return len(self.time)

    def rows(self) -> "Iterator[Tuple[Any, ...]]":
        """Yields (time, value, ...) for each sample point."""
        return zip(self.time, *self.columns.values())

    def __repr__(self) -> str:
        return f"<tlkcom.Capture {len(self)} points of {', '.join(self.labels)}>"


class Recorder:
    """One recorder instance of the target: set up, start, wait, read. Made by
    :meth:`tlkcom.Session.recorder`."""

    def __init__(self, session: SessionBase, instance: int = 0):
        check_range(instance, "instance", 0, 0xFFFF)
        self._session = session
        self.instance = instance
        self.variables: "List[Variable]" = []
        self.pretrigger = 0
        self.divisor = 1
        self.samples = 0
        self.trigger: "Optional[Trigger]" = None
        self._trigger_label = ""

    def _op(self, what: str) -> "Callable[[], str]":
        return lambda: f"recorder {self.instance}: {what}"

    def setup(self, variables: "Sequence[VariableSpec]", samples: int, pretrigger: int = 0,
              divisor: int = 1, trigger: "Optional[Trigger]" = None,
              period: "Optional[float]" = None) -> int:
        """Sets the recorder up to record `variables` into a buffer of `samples` points, one
        every `divisor` base times (see :meth:`limits`), or every `period` seconds (the
        divisor that gives it; ValueError naming the nearest periods when none does),
        keeping `pretrigger` points from before the trigger. Without a trigger the first
        point after the pretrigger part triggers."""
        s = self._session
        if period is not None:
            from .timing import divisor_for
            divisor = divisor_for(period, self.limits().base_time_ns)
        recorded = _variables(s, variables)
        check_range(samples, "samples", 1, 0xFFFFFFFF)
        check_range(pretrigger, "pretrigger", 0, 0xFFFFFFFF)
        check_range(divisor, "divisor", 1, 0xFFFFFFFF)
        records = [_RecorderVar(v.address, 0, v.type.size, 0) for v in recorded]
        labels = list(recorded)
        if trigger is not None:
            tv = _variable(s, trigger.variable)
            self._trigger_label = tv.label
            rec = trigger._record(tv)
            match = next((i for i, v in enumerate(recorded) if v.address == tv.address
                          and v.type.size == tv.type.size), None)
            if match is not None:  # a recorded variable that also triggers
                records[match].threshold = rec.threshold
                records[match].flags = rec.flags & ~RECVAR_TRIGGER_ONLY
            else:
                records.append(rec)
                if trigger.record:
                    labels.append(tv)
        check_range(len(records), "the number of variables", 1, 255)
        arr = (_RecorderVar * len(records))(*records)
        setup = _RecorderSetup(samples, pretrigger, divisor, len(records))
        code = s._call("TlkSetupRecorder", self._op("setup"), self.instance, ctypes.byref(setup), arr)
        self.variables = labels
        self.samples, self.pretrigger, self.divisor = samples, pretrigger, divisor
        self.trigger = trigger
        return code

    def start(self) -> int:
        """Starts recording."""
        return self._session._call("TlkControlRecorder", self._op("start"), self.instance,
                                   RECCTL_START)

    def stop(self) -> int:
        """Stops recording; what was recorded can be read."""
        return self._session._call("TlkControlRecorder", self._op("stop"), self.instance,
                                   RECCTL_STOP)

    def status(self) -> int:
        """The recorder's state: 1 idle, 2 running, 3 triggered (V4), 5 data prepared."""
        state = c_uint8(0)
        self._session._call("TlkGetRecorderStatus", self._op("status"), self.instance,
                            ctypes.byref(state))
        return state.value

    def wait(self, timeout: float = 10.0, interval: float = 0.02) -> int:
        """Polls the state until the data are prepared; returns the state. Raises
        TlkTimeoutError after `timeout` seconds, saying "trigger not reached" when the
        recorder was set up with a trigger and never reported it (V4 targets report it;
        a legacy target's message says the trigger may not have come). The recorder is
        left as it is: stop() it to read what it holds."""
        deadline = time.monotonic() + timeout
        triggered = False
        while True:
            state = self.status()
            if state == RECSTATE_PREPARED:
                return state
            triggered = triggered or state == RECSTATE_TRIGGERED
            if time.monotonic() >= deadline:
                raise TlkTimeoutError(Result.E_RESPONSE_TIMEOUT, None, self._not_finished(timeout, state, triggered))
            time.sleep(interval)

    def _not_finished(self, timeout: float, state: int, triggered: bool) -> str:
        what = f"recorder {self.instance}: "
        t = self.trigger
        if t is None or triggered:
            return what + f"not finished within {timeout:g} s (state {state})"
        edge = f"{self._trigger_label} did not {'rise to' if t.rising else 'fall to'} {t.threshold}"
        if self._session.info().is_v4:
            return what + f"trigger not reached within {timeout:g} s: {edge} (state {state})"
        return what + f"not finished within {timeout:g} s (state {state}); the trigger may not have come: {edge}"

    def info(self) -> RecorderInfo:
        """What the recorder holds, as the target describes it."""
        c = _RecorderInfo()
        self._session._call("TlkGetRecorderInfo", self._op("information"), self.instance,
                            ctypes.byref(c))
        return RecorderInfo(c)

    def name(self) -> str:
        """The recorder's name (V4 targets)."""
        buf = ctypes.create_string_buffer(256)
        self._session._call("TlkGetRecorderName", self._op("name"), self.instance, buf, len(buf))
        return buf.value.decode("utf-8", "replace")

    def limits(self) -> "RecorderLimits":
        """The recorder's limits (base time, buffer size, overhead)."""
        return self._session.recorder_limits(self.instance)

    def read_raw(self, convert: bool = True) -> "Tuple[bytes, RecorderInfo]":
        """The capture as bytes, oldest point first (host byte order with `convert`), and the
        information it was read by."""
        info = self.info()
        size = info.point_size * info.point_count
        buf = ctypes.create_string_buffer(max(size, 1))
        c = _RecorderInfo()
        self._session._call("TlkReadRecorderData", self._op("read"), self.instance, ctypes.byref(c),
                            buf, size, 1 if convert else 0)
        info = RecorderInfo(c)
        return buf.raw[:info.point_size * info.point_count], info

    def read(self) -> Capture:
        """The capture as columns with a time axis (see :class:`Capture`)."""
        if not self.variables:
            raise RuntimeError("set the recorder up first (in this session)")
        data, info = self.read_raw(True)
        widths = [v.type.size for v in self.variables]
        point = sum(widths)
        if info.point_size != point:
            raise ValueError(f"the target's points have {info.point_size} bytes, the setup {point}")
        n = info.point_count
        period = self.limits().base_time_ns * self.divisor * 1e-9
        columns: "Dict[str, Column[Any]]" = {}
        if n:
            rows = struct.iter_unpack("=" + "".join(v.type.format for v in self.variables),
                                      data[:n * point])
            for v, values in zip(self.variables, zip(*rows)):
                columns[v.label] = Column(array.array(v.type.format, values))
        else:
            columns = {v.label: Column(array.array(v.type.format)) for v in self.variables}
        time_axis: "Column[float]" = Column(
            array.array("d", ((i - self.pretrigger) * period for i in range(n))))
        return Capture(columns, time_axis, period, self.pretrigger, info)

    def capture(self, variables: "Sequence[VariableSpec]", samples: int, pretrigger: int = 0,
                divisor: int = 1, trigger: "Optional[Trigger]" = None,
                timeout: float = 10.0, period: "Optional[float]" = None) -> Capture:
        """Sets up, starts, waits for and reads one capture."""
        self.setup(variables, samples, pretrigger, divisor, trigger, period)
        self.start()
        self.wait(timeout)
        return self.read()

    def __repr__(self) -> str:
        return f"<tlkcom.Recorder {self.instance}>"


class Sampling(SessionBase):
    """Scope, oscilloscope and recorder."""

    _scope: "Optional[Scope]" = None

    def scope(self, variables: "Sequence[VariableSpec]") -> Scope:
        """Sets up the scope (1 to 8 variables) and returns it; ``scope.sample()`` reads all of
        them in one exchange. A new setup replaces the last one."""
        return Scope(self, variables)

    def oscilloscope(self, variables: "Sequence[VariableSpec]", instance: int = 0) -> Scope:
        """Sets up oscilloscope `instance` (V4 targets have several; legacy targets instance 0,
        through their scope) and returns it."""
        return Scope(self, variables, instance)

    def sample(self, *variables: "VariableSpec") -> "Tuple[Value, ...]":
        """One sample of `variables` through a scope set up for them (or, without arguments,
        of the last scope set up)."""
        if not variables:
            if self._scope is None:
                raise RuntimeError("no scope set up: pass the variables to sample")
            return self._scope.sample()
        return Scope(self, variables).sample()

    def recorder(self, instance: int = 0) -> Recorder:
        """Recorder `instance` (a legacy target has instance 0 only)."""
        return Recorder(self, instance)
