// JSON calls to the server. A failed call throws an ApiError carrying the server's "error"
// text (or a plain description when the answer had none), which the pages show in place.

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// "/api/topics/" + encoded segments: every path segment taken from data is percent-encoded.
export function path(strings, ...values) {
  return strings.reduce((out, s, i) => out + s + (i < values.length ? encodeURIComponent(values[i]) : ''), '');
}

export async function call(method, url, body, headers = {}) {
  const init = { method, headers: { Accept: 'application/json', ...headers }, credentials: 'same-origin' };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  try {
    res = await fetch(url, init);
  } catch {
    throw new ApiError(0, 'The server cannot be reached.');
  }
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    // A lapsed session: the console goes back to its sign-in page (sign-in itself and the
    // first "who am I" call answer 401 in the ordinary way and are handled where they are made).
    if (res.status === 401 && url !== '/api/me' && !url.startsWith('/api/auth/') && !url.startsWith('/api/setup/')) {
      window.dispatchEvent(new Event('murl:signed-out'));
    }
    const message = data && typeof data.error === 'string' ? data.error : `${res.status} ${res.statusText}`.trim();
    throw new ApiError(res.status, message);
  }
  return data ?? {};
}

export const get = (url, headers) => call('GET', url, undefined, headers);
export const post = (url, body, headers) => call('POST', url, body ?? {}, headers);
export const put = (url, body) => call('PUT', url, body ?? {});
export const del = (url) => call('DELETE', url);
