import { Spinner } from '@fluentui/react-components';
import { useCallback, useEffect, useState } from 'react';
import { ApiError, get, post } from '../../shared/api.js';
import { ErrorBar } from './common.jsx';
import { useOverview } from './live.js';
import { Overview } from './Overview.jsx';
import { Settings } from './Settings.jsx';
import { Shell } from './Shell.jsx';
import { SignIn } from './SignIn.jsx';
import { Subscriptions } from './Subscriptions.jsx';
import { Topics } from './Topics.jsx';
import { Users } from './Users.jsx';
import { VhostDetail, Vhosts } from './Vhosts.jsx';

// The page named by the address fragment: "#/vhosts", "#/vhosts/<name>", ...; overview by default.
function routeOf(hash) {
  const parts = hash.replace(/^#\/?/, '').split('/').filter(Boolean).map((p) => {
    try {
      return decodeURIComponent(p);
    } catch {
      return p;
    }
  });
  const known = ['overview', 'vhosts', 'topics', 'subscriptions', 'users', 'settings'];
  const page = known.includes(parts[0]) ? parts[0] : 'overview';
  return { page, arg: parts[1] ?? '' };
}

function useRoute() {
  const [route, setRoute] = useState(() => routeOf(window.location.hash));
  useEffect(() => {
    const on = () => setRoute(routeOf(window.location.hash));
    window.addEventListener('hashchange', on);
    return () => window.removeEventListener('hashchange', on);
  }, []);
  return route;
}

export function App() {
  const [session, setSession] = useState({ state: 'loading' });
  const route = useRoute();

  const loadMe = useCallback(async () => {
    try {
      const me = await get('/api/me');
      setSession({ state: 'in', user: me.user, version: me.version });
    } catch (e) {
      if (e instanceof ApiError && e.status === 401) setSession({ state: 'out' });
      else setSession({ state: 'error', error: e.message });
    }
  }, []);
  useEffect(() => {
    loadMe();
  }, [loadMe]);
  useEffect(() => {
    const out = () => setSession({ state: 'out' });
    window.addEventListener('murl:signed-out', out);
    return () => window.removeEventListener('murl:signed-out', out);
  }, []);

  const live = useOverview(session.state === 'in');

  const signOut = async () => {
    try {
      await post('/api/auth/logout');
    } finally {
      setSession({ state: 'out' });
    }
  };

  if (session.state === 'loading') {
    return (
      <div style={{ display: 'grid', placeItems: 'center', height: '100%' }}>
        <Spinner label="Loading RAVO Murl…" />
      </div>
    );
  }
  if (session.state === 'error') {
    return (
      <div style={{ padding: 24 }}>
        <ErrorBar error={`The console cannot load: ${session.error}`} />
      </div>
    );
  }
  if (session.state === 'out') return <SignIn onSignedIn={loadMe} />;

  const admin = session.user.role === 'admin';
  let page;
  switch (route.page) {
    case 'vhosts':
      page = route.arg ? <VhostDetail name={route.arg} admin={admin} /> : <Vhosts admin={admin} />;
      break;
    case 'topics':
      page = <Topics admin={admin} />;
      break;
    case 'subscriptions':
      page = <Subscriptions admin={admin} />;
      break;
    case 'users':
      page = <Users admin={admin} me={session.user.username} />;
      break;
    case 'settings':
      page = <Settings admin={admin} snapshot={live.latest} version={session.version} />;
      break;
    default:
      page = <Overview live={live} />;
  }
  return (
    <Shell user={session.user} version={session.version} page={route.page} admin={admin} onSignOut={signOut}>
      {page}
    </Shell>
  );
}
