import assert from 'node:assert/strict';
import { test } from 'node:test';
import { consoleURL, durabilityState, engineNote, formatRate, formatUptime, pageOf, parseRetention } from './format.js';

test('rates switch to thousands with one decimal at 1000', () => {
  const cases = [
    [0, '0.0'],
    [4.96, '5.0'],
    [999.94, '999.9'],
    [1000, '1.0k'],
    [12345, '12.3k'],
    [NaN, '0.0'],
    [undefined, '0.0'],
  ];
  for (const [v, want] of cases) assert.equal(formatRate(v), want, String(v));
});

test('retention typed for a new vhost', () => {
  const cases = [
    ['', 3],
    ['abc', 3],
    ['0', 3],
    ['-4', 1],
    [' 14 ', 14],
    ['7days', 7],
  ];
  for (const [v, want] of cases) assert.equal(parseRetention(v), want, v);
});

test('console address after installation', () => {
  const here = { protocol: 'http:', hostname: 'broker.example' };
  const cases = [
    ['127.0.0.1:9090', 'http://127.0.0.1:9090/'],
    [':8090', 'http://broker.example:8090/'],
    ['0.0.0.0:7000', 'http://broker.example:7000/'],
    ['[::]:7000', 'http://broker.example:7000/'],
    ['[::1]:7000', 'http://[::1]:7000/'],
    ['myhost', 'http://myhost:8090/'],
    ['', 'http://broker.example:8090/'],
  ];
  for (const [listen, want] of cases) assert.equal(consoleURL(here, listen), want, listen);
  assert.equal(consoleURL({ protocol: 'https:', hostname: 'h' }, ':1'), 'https://h:1/');
});

test('durability colour and paging', () => {
  assert.deepEqual(durabilityState({ ok: true, durability: 'strict' }), { text: 'strict', tone: 'success' });
  assert.deepEqual(durabilityState({ ok: true, durability: 'relaxed' }), { text: 'relaxed', tone: 'warning' });
  assert.deepEqual(durabilityState({ ok: false, durability: '' }), { text: 'unreachable', tone: 'danger' });
  const rows = Array.from({ length: 31 }, (_, i) => i);
  assert.deepEqual(pageOf(rows, 2, 15), { rows: [30], page: 2, pages: 3 });
  assert.equal(pageOf(rows, 9, 15).page, 2, 'a page past the end shows the last one');
  assert.deepEqual(pageOf([], 0, 15), { rows: [], page: 0, pages: 1 });
});

test('engine test notes', () => {
  assert.match(engineNote({ installed: true, admin_user: 'root', engine_version: '1.2' }), /^ravo-db 1\.2\. .*installation \(administrator: root\).*reconnected/);
  assert.match(engineNote({ installed: false, schema_version: 1, empty: true }), /schema of version 1/);
  assert.match(engineNote({ installed: false, schema_version: 0, empty: true }), /empty and ready/);
  assert.match(engineNote({ installed: false, schema_version: 0, empty: false }), /other tables/);
  assert.ok(!engineNote({ schema_version: 1 }).startsWith('ravo-db'), 'no version, no prefix');
});

test('uptime', () => {
  assert.equal(formatUptime(59), '59s');
  assert.equal(formatUptime(61), '1m 1s');
  assert.equal(formatUptime(3 * 3600 + 120), '3h 2m');
  assert.equal(formatUptime(90000), '1d 1h 0m');
});
