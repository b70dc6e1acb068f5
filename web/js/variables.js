// The page's variables: a node of the firmware's symbols (by its path) or
// a raw address with its size and type, as the server takes them back.

export const RAW_TYPES = {
  u8: { size: 1, signed: false, float: false },
  i8: { size: 1, signed: true, float: false },
  u16: { size: 2, signed: false, float: false },
  i16: { size: 2, signed: true, float: false },
  u32: { size: 4, signed: false, float: false },
  i32: { size: 4, signed: true, float: false },
  f32: { size: 4, signed: true, float: true },
  u64: { size: 8, signed: false, float: false },
  i64: { size: 8, signed: true, float: false },
  f64: { size: 8, signed: true, float: true },
};

const SAMPLABLE = new Set(['base', 'enum', 'bitfield', 'pointer']);

export function samplable(node) {
  return SAMPLABLE.has(node.kind);
}

function rawTypeName(v) {
  if (v.float) return 'f' + v.size * 8;
  return (v.signed ? 'i' : 'u') + v.size * 8;
}

// A variable from a node of the symbols message.
export function fromNode(node) {
  const v = {
    path: node.path, address: node.address, size: node.size, signed: !!node.signed, float: !!node.float,
    kind: node.kind, type: node.type,
  };
  if (node.kind === 'bitfield') {
    v.bitOffset = node.bitOffset;
    v.bitWidth = node.bitWidth;
  }
  if (node.enumerators) v.enumerators = node.enumerators;
  return v;
}

// A raw variable from an address (number or text such as 0x20000100) and
// a type name of RAW_TYPES; null when either is not one.
export function fromAddress(address, typeName) {
  const type = RAW_TYPES[typeName];
  const text = String(address).trim();
  if (!type || !/^(0x[0-9a-f]+|[0-9]+)$/i.test(text)) return null;
  const value = Number(text);
  if (!Number.isSafeInteger(value) || value < 0 || value > 0xFFFFFFFF) return null;
  return { address: value, ...type, kind: 'base', type: typeName };
}

// What a layout keeps of a variable and a sample request sends.
export function wire(v) {
  if (v.path !== undefined) return { path: v.path };
  return { address: v.address, size: v.size, signed: v.signed, float: v.float };
}

// A variable from a layout's entry; null when it is not one.
export function fromWire(w) {
  if (!w || typeof w !== 'object') return null;
  if (typeof w.path === 'string' && w.path) return { path: w.path, kind: 'base' };
  const type = Object.entries(RAW_TYPES).find(([, t]) =>
    t.size === w.size && t.signed === !!w.signed && t.float === !!w.float);
  return type ? fromAddress(String(w.address), type[0]) : null;
}

export function keyOf(v) {
  return v.path !== undefined ? 'p:' + v.path : `a:${v.address}:${v.size}:${!!v.signed}:${!!v.float}`;
}

export function nameOf(v) {
  if (v.path !== undefined) return v.path;
  return '0x' + v.address.toString(16).padStart(8, '0') + ':' + rawTypeName(v);
}

// What the server resolved ("sampling") filled into the page's variable.
export function resolve(v, resolved) {
  if (!resolved) return v;
  const out = { ...v };
  for (const key of ['address', 'size', 'signed', 'float', 'bitOffset', 'bitWidth', 'enumerators', 'kind', 'type']) {
    if (resolved[key] !== undefined) out[key] = resolved[key];
  }
  if (resolved.bitWidth !== undefined && out.kind === 'base') out.kind = 'bitfield';
  if (resolved.enumerators !== undefined && out.kind === 'base') out.kind = 'enum';
  return out;
}

export function formatValue(v, value) {
  if (value === null || value === undefined || Number.isNaN(value)) return '—';
  if (v.enumerators) {
    const e = v.enumerators.find((x) => x.value === value);
    if (e) return e.name;
  }
  if (v.float || !Number.isInteger(value)) return Number(value).toPrecision(6).replace(/\.?0+(e|$)/, '$1');
  return String(value);
}

// The range of integers a variable holds: [lowest, highest], as BigInts
// (64 bits go beyond what a number holds exactly).
export function integerRange(v) {
  const bits = BigInt(v.kind === 'bitfield' ? v.bitWidth : v.size * 8);
  if (v.signed) return [-(1n << (bits - 1n)), (1n << (bits - 1n)) - 1n];
  return [0n, (1n << bits) - 1n];
}

// The exact integer a text gives: its decimal or 0x/0o/0b digits, or a
// number such as 1e3 while it is exact; null beyond that.
function exactInteger(text, n) {
  if (/^[+-]?\d+$/.test(text) || /^0[xob][0-9a-f]+$/i.test(text)) return BigInt(text);
  return Number.isSafeInteger(n) ? BigInt(n) : null;
}

// The value to write from the user's text: {value} or {error}. Enums take
// an enumerator's name or its number, floats any finite number, integers
// and bit fields a whole number that fits.
export function parseWrite(v, text) {
  const t = String(text).trim();
  if (t === '') return { error: 'enter a value' };
  if (v.enumerators) {
    const e = v.enumerators.find((x) => x.name === t);
    if (e) return { value: e.name, shown: e.name };
  }
  const n = Number(t);
  if (!Number.isFinite(n)) return { error: `"${t}" is not a number` + (v.enumerators ? ' or a name of the enum' : '') };
  if (v.float) return { value: n, shown: String(n) };
  if (!Number.isInteger(n)) return { error: 'the variable takes whole numbers' };
  const exact = exactInteger(t, n);
  if (exact === null) return { error: 'beyond 2^53, give the value\'s digits' };
  const [lo, hi] = integerRange(v);
  if (exact < lo || exact > hi) return { error: `the value does not fit: ${lo} to ${hi}` };
  // An 8-byte integer goes as its decimal digits (a JSON number beyond 2^53
  // would be rounded on the way).
  return { value: v.size === 8 ? exact.toString() : Number(exact), shown: exact.toString() };
}
