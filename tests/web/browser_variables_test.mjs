// What the page sends for a write and takes from a layout: values checked
// against the variable's kind, bits and sign before anything goes out.
import assert from 'node:assert/strict';
import test from 'node:test';
import { fromAddress, fromWire, parseWrite } from '../../web/js/variables.js';

const MODE = { path: 'signal.mode', kind: 'enum', size: 4, signed: false, enumerators: [{ name: 'WAVE_SINE', value: 0 }, { name: 'WAVE_SQUARE', value: 1 }] };
const LEVEL = { path: 'status.level', kind: 'bitfield', size: 4, signed: false, bitOffset: 3, bitWidth: 4 };
const OFFSET = { path: 'trim', kind: 'bitfield', size: 1, signed: true, bitOffset: 0, bitWidth: 3 };

test('a value to write is checked against its variable', () => {
  for (const [v, text, expected] of [
    [MODE, 'WAVE_SQUARE', { value: 'WAVE_SQUARE' }],      // enums by name
    [MODE, '1', { value: 1 }],                            // or by number
    [MODE, 'WAVE_TRIANGLE', /not a number or a name of the enum/],
    [LEVEL, '15', { value: 15 }],
    [LEVEL, '16', /does not fit: 0 to 15/],
    [LEVEL, '-1', /does not fit/],
    [OFFSET, '-4', { value: -4 }],                        // a signed field of 3 bits
    [OFFSET, '4', /does not fit: -4 to 3/],
    [fromAddress('0x20000000', 'i8'), '-128', { value: -128 }],
    [fromAddress('0x20000000', 'u8'), '256', /does not fit: 0 to 255/],
    [fromAddress('0x20000000', 'u16'), '1.5', /whole numbers/],
    [fromAddress('0x20000000', 'f32'), '-1.5e3', { value: -1500 }],
    [fromAddress('0x20000000', 'f32'), 'NaN', /not a number/],
    [fromAddress('0x20000000', 'u32'), ' ', /enter a value/],
    // 8-byte integers go as their exact digits, beyond what a number holds.
    [fromAddress('0x20000000', 'u64'), '18446744073709551615', { value: '18446744073709551615' }],
    [fromAddress('0x20000000', 'u64'), '18446744073709551616', /does not fit: 0 to 18446744073709551615/],
    [fromAddress('0x20000000', 'u64'), '0xffffffffffffffff', { value: '18446744073709551615' }],
    [fromAddress('0x20000000', 'u64'), '12', { value: '12' }],
    [fromAddress('0x20000000', 'u64'), '1e20', /give the value's digits/],
    [fromAddress('0x20000000', 'i64'), '-9223372036854775808', { value: '-9223372036854775808' }],
    [fromAddress('0x20000000', 'i64'), '9223372036854775808', /does not fit/],
    [fromAddress('0x20000000', 'u32'), '1e3', { value: 1000 }],
    [fromAddress('0x20000000', 'u32'), '0x10', { value: 16 }],
  ]) {
    const got = parseWrite(v, text);
    if (expected instanceof RegExp) assert.match(got.error ?? '', expected, `${v.path ?? v.type} ${text}`);
    else assert.equal(got.value, expected.value, `${v.path ?? v.type} ${text}`);
  }
});

test('a layout\'s variables are taken only when they are ones', () => {
  assert.deepEqual(fromWire({ path: 'signal.amplitude' }), { path: 'signal.amplitude', kind: 'base' });
  assert.equal(fromWire({ address: 0x20000108, size: 4, signed: true, float: true }).type, 'f32');
  for (const bad of [null, 'sine', { path: '' }, { address: 2 ** 32, size: 4 }, { address: 16, size: 3 },
    { address: -1, size: 4 }, { address: '0x10; drop', size: 4 }]) {
    assert.equal(fromWire(bad), null, JSON.stringify(bad));
  }
});
