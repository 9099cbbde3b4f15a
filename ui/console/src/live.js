import { useEffect, useState } from 'react';
import { get } from '../../shared/api.js';

// 90 snapshots at one event every 2 seconds: the last 3 minutes.
export const HISTORY = 90;

// The overview snapshot, fetched once and then followed on the event stream, with the rolling
// history the charts draw. Runs while signed in, so the history survives page changes.
export function useOverview(enabled) {
  const [live, setLive] = useState({ latest: null, history: [], error: '', connected: false });
  useEffect(() => {
    if (!enabled) return undefined;
    let closed = false;
    get('/api/overview')
      .then((snap) => {
        if (!closed) setLive((l) => (l.latest ? l : { ...l, latest: snap, error: '' }));
      })
      .catch((e) => !closed && setLive((l) => ({ ...l, error: e.message })));
    const es = new EventSource('/api/stream');
    es.addEventListener('overview', (ev) => {
      let snap;
      try {
        snap = JSON.parse(ev.data);
      } catch {
        return;
      }
      setLive((l) => ({
        latest: snap,
        history: [...l.history, snap].slice(-HISTORY),
        error: '',
        connected: true,
      }));
    });
    es.onopen = () => setLive((l) => ({ ...l, connected: true }));
    // The browser reconnects by itself; the page says so meanwhile.
    es.onerror = () => setLive((l) => ({ ...l, connected: false }));
    return () => {
      closed = true;
      es.close();
    };
  }, [enabled]);
  return live;
}
