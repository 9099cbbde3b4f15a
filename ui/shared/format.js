// Pure helpers for both UIs: number and date formatting, form value rules and addresses.

// A per-second rate: one decimal below 1000, thousands with one decimal and "k" above.
export function formatRate(v) {
  const n = Number.isFinite(v) ? v : 0;
  if (Math.abs(n) >= 1000) return `${(n / 1000).toFixed(1)}k`;
  return n.toFixed(1);
}

// Whole counts with thousands grouped: 12 345.
export function formatCount(v) {
  const n = Number.isFinite(v) ? Math.round(v) : 0;
  return n.toLocaleString('en-US');
}

export function formatMiB(bytes) {
  return `${((Number(bytes) || 0) / 1048576).toFixed(1)} MiB`;
}

export function formatUptime(seconds) {
  let s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  s -= d * 86400;
  const h = Math.floor(s / 3600);
  s -= h * 3600;
  const m = Math.floor(s / 60);
  s -= m * 60;
  if (d > 0) return `${d}d ${h}h ${m}m`;
  if (h > 0) return `${h}h ${m}m`;
  if (m > 0) return `${m}m ${s}s`;
  return `${s}s`;
}

// A `created` field (Unix seconds) as a local date.
export function formatDate(unixSeconds) {
  if (!unixSeconds) return '—';
  return new Date(unixSeconds * 1000).toLocaleDateString();
}

// The retention typed for a new vhost: unparsable or 0 becomes 3, a negative number 1.
export function parseRetention(text) {
  const n = Number.parseInt(String(text ?? '').trim(), 10);
  if (!Number.isFinite(n) || n === 0) return 3;
  if (n < 0) return 1;
  return n;
}

// The engine's durability as the node table shows it.
export function durabilityState(engine) {
  if (!engine?.ok) return { text: 'unreachable', tone: 'danger' };
  const text = engine.durability || 'unknown';
  return { text, tone: text === 'strict' ? 'success' : 'warning' };
}

// Pages of a list: the rows of page (0-based) and the number of pages (at least 1).
export function pageOf(rows, page, size) {
  const pages = Math.max(1, Math.ceil(rows.length / size));
  const p = Math.min(Math.max(0, page), pages - 1);
  return { rows: rows.slice(p * size, p * size + size), page: p, pages };
}

// The console's address after installation, from where the browser is now and the listen
// address the console was given: the host of the listen address (or this page's host name
// when it is empty or a wildcard), its port (or 8090) and "/".
export function consoleURL(location, listen) {
  let host = '';
  let port = '';
  const l = String(listen ?? '').trim();
  const bracket = l.match(/^\[([^\]]*)\](?::(\d*))?$/);
  if (bracket) {
    host = bracket[1];
    port = bracket[2] ?? '';
  } else {
    const colon = l.lastIndexOf(':');
    if (colon >= 0 && l.indexOf(':') === colon) {
      host = l.slice(0, colon);
      port = l.slice(colon + 1);
    } else if (colon < 0) {
      host = l;
    } else {
      host = l; // a bare IPv6 address without a port
    }
  }
  if (host === '' || host === '0.0.0.0' || host === '::') host = location.hostname;
  if (host.includes(':') && !host.startsWith('[')) host = `[${host}]`;
  return `${location.protocol}//${host}:${port || '8090'}/`;
}

// The note under a successful engine test, from the answer of the test call.
export function engineNote(t) {
  const parts = [];
  if (t.engine_version) parts.push(`ravo-db ${t.engine_version}.`);
  if (t.installed) {
    parts.push(
      `This database is already a RAVO Murl installation (administrator: ${t.admin_user || 'unknown'}). ` +
        'It will be reconnected without re-provisioning.',
    );
  } else if (t.schema_version > 0) {
    parts.push(`A schema of version ${t.schema_version} applies; the install will create or complete it.`);
  } else if (t.empty) {
    parts.push('The database is empty and ready to initialise.');
  } else {
    parts.push("The database has other tables; the broker's own will be added beside them.");
  }
  return parts.join(' ');
}
