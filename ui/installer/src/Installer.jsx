import {
  Button,
  Checkbox,
  Field,
  Input,
  Link,
  MessageBar,
  MessageBarBody,
  MessageBarTitle,
  Spinner,
  Switch,
  Text,
  makeStyles,
  mergeClasses,
  tokens,
} from '@fluentui/react-components';
import { Icon } from '@iconify/react/offline';
import { useEffect, useRef, useState } from 'react';
import checkIcon from '~icons/fluent/checkmark-circle-24-regular';
import moonIcon from '~icons/fluent/weather-moon-24-regular';
import { ApiError, get, post } from '../../shared/api.js';
import { consoleURL, engineNote } from '../../shared/format.js';
import { useTheme } from '../../shared/theme.jsx';

const useStyles = makeStyles({
  wrap: {
    minHeight: '100%',
    display: 'flex',
    flexDirection: 'column',
    alignItems: 'center',
    padding: '32px 16px',
    boxSizing: 'border-box',
    backgroundColor: tokens.colorNeutralBackground2,
  },
  top: { width: '640px', maxWidth: '100%', display: 'flex', alignItems: 'center', marginBottom: '16px' },
  grow: { flexGrow: 1 },
  card: {
    width: '640px',
    maxWidth: '100%',
    boxSizing: 'border-box',
    padding: '24px',
    display: 'flex',
    flexDirection: 'column',
    gap: '16px',
    backgroundColor: tokens.colorNeutralBackground1,
    borderRadius: tokens.borderRadiusXLarge,
    boxShadow: tokens.shadow8,
  },
  steps: { display: 'flex', gap: '8px', listStyle: 'none', margin: 0, padding: 0, flexWrap: 'wrap' },
  step: {
    padding: '4px 12px',
    borderRadius: tokens.borderRadiusCircular,
    border: `1px solid ${tokens.colorNeutralStroke2}`,
    color: tokens.colorNeutralForeground3,
  },
  stepCurrent: {
    backgroundColor: tokens.colorBrandBackground,
    color: tokens.colorNeutralForegroundOnBrand,
    border: `1px solid ${tokens.colorBrandBackground}`,
  },
  stepDone: { color: tokens.colorNeutralForeground1 },
  row: { display: 'grid', gridTemplateColumns: '2fr 1fr', gap: '12px' },
  nav: { display: 'flex', gap: '8px', justifyContent: 'flex-end' },
  summary: { display: 'grid', gridTemplateColumns: 'max-content 1fr', gap: '8px 24px', margin: 0 },
  term: { color: tokens.colorNeutralForeground3 },
  mono: { fontFamily: tokens.fontFamilyMonospace },
  center: { display: 'flex', flexDirection: 'column', alignItems: 'center', gap: '12px', padding: '24px 0' },
});

const ENGINE_DEFAULTS = { host: '127.0.0.1', port: '5432', name: 'main', user: 'ravo', pass: '', ssl: false };

function Frame({ children }) {
  const s = useStyles();
  const { dark, setDark } = useTheme();
  return (
    <main className={s.wrap}>
      <div className={s.top}>
        <Text as="h1" size={600} weight="semibold" style={{ margin: 0 }}>
          RAVO Murl installer
        </Text>
        <div className={s.grow} />
        <Switch
          checked={dark}
          onChange={(_, d) => setDark(d.checked)}
          aria-label="Dark theme"
          label={<Icon icon={moonIcon} aria-hidden />}
          labelPosition="before"
        />
      </div>
      <div className={s.card}>{children}</div>
    </main>
  );
}

function ErrorBar({ error }) {
  if (!error) return null;
  return (
    <MessageBar intent="error" role="alert">
      <MessageBarBody>{error}</MessageBarBody>
    </MessageBar>
  );
}

function KeyPage({ onKey }) {
  const s = useStyles();
  const [key, setKey] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (e) => {
    e.preventDefault();
    const k = key.trim();
    setBusy(true);
    setError('');
    try {
      const st = await get('/api/setup/status', { 'X-Setup-Key': k });
      onKey(k, st);
    } catch (err) {
      setError(err instanceof ApiError && err.status === 403 ? 'That setup key is not right.' : 'Could not reach the engine.');
      setBusy(false);
    }
  };
  return (
    <form onSubmit={submit} className={s.card} style={{ boxShadow: 'none', padding: 0 }} aria-label="Setup key">
      <Text as="h2" size={500} weight="semibold" style={{ margin: 0 }}>
        Setup key
      </Text>
      <Text>
        This installer is reachable from the network, so it is locked. Enter the setup key that the server printed when
        it started (it is also in the file "setup-token" beside the configuration file).
      </Text>
      <ErrorBar error={error} />
      <Field label="Setup key" required>
        <Input
          value={key}
          onChange={(_, d) => setKey(d.value)}
          placeholder="XXX-XXX-XXXX"
          autoFocus
          autoComplete="off"
          spellCheck={false}
          className={s.mono}
        />
      </Field>
      <div className={s.nav}>
        <Button appearance="primary" type="submit" disabled={busy || !key.trim()}>
          {busy ? 'Checking…' : 'Unlock'}
        </Button>
      </div>
    </form>
  );
}

function Steps({ names, current }) {
  const s = useStyles();
  return (
    <ol className={s.steps} aria-label="Steps">
      {names.map((n, i) => (
        <li
          key={n}
          className={mergeClasses(s.step, i < current && s.stepDone, i === current && s.stepCurrent)}
          aria-current={i === current ? 'step' : undefined}
        >
          {i + 1}. {n}
        </li>
      ))}
    </ol>
  );
}

function EngineStep({ db, setDb, test, setTest, keyHeader }) {
  const s = useStyles();
  const [busy, setBusy] = useState(false);
  const change = (k) => (_, d) => {
    setDb((x) => ({ ...x, [k]: d.value }));
    setTest(null);
  };
  const run = async () => {
    setBusy(true);
    setTest(null);
    try {
      const res = await post('/api/setup/test-db', db, keyHeader);
      setTest({ ok: true, res });
    } catch (e) {
      setTest({ ok: false, error: e.message });
    } finally {
      setBusy(false);
    }
  };
  return (
    <>
      <Text>Where is the ravo-db engine that will hold every message? The user must be allowed to create databases.</Text>
      <div className={s.row}>
        <Field label="Host">
          <Input value={db.host} onChange={change('host')} />
        </Field>
        <Field label="Port">
          <Input value={db.port} onChange={change('port')} inputMode="numeric" />
        </Field>
      </div>
      <Field label="Database name">
        <Input value={db.name} onChange={change('name')} />
      </Field>
      <div className={s.row} style={{ gridTemplateColumns: '1fr 1fr' }}>
        <Field label="User" required>
          <Input value={db.user} onChange={change('user')} autoComplete="off" />
        </Field>
        <Field label="Password">
          <Input type="password" value={db.pass} onChange={change('pass')} autoComplete="off" />
        </Field>
      </div>
      <Checkbox
        label="Use TLS (sslmode=require)"
        checked={db.ssl}
        onChange={(_, d) => {
          setDb((x) => ({ ...x, ssl: !!d.checked }));
          setTest(null);
        }}
      />
      <div>
        <Button onClick={run} disabled={busy || !db.user.trim()}>
          {busy ? 'Testing…' : 'Test connection'}
        </Button>
      </div>
      <div aria-live="polite">
        {test?.ok && (
          <MessageBar intent="success">
            <MessageBarBody>
              <MessageBarTitle>Reachable</MessageBarTitle>
              <span data-testid="engine-note">{engineNote(test.res)}</span>
            </MessageBarBody>
          </MessageBar>
        )}
        {test && !test.ok && <ErrorBar error={test.error} />}
      </div>
    </>
  );
}

function Waiting({ listen, keyHeader }) {
  const s = useStyles();
  const [note, setNote] = useState('Waiting for the console to start…');
  const started = useRef(false);
  useEffect(() => {
    if (started.current) return;
    started.current = true;
    const target = consoleURL(window.location, listen);
    let polls = 0;
    const leave = async () => {
      setNote(`Opening the console at ${target}`);
      // The console may take a moment to listen; a reachable address loads at once.
      for (let i = 0; i < 10; i++) {
        try {
          await fetch(`${target}api/version`, { mode: 'no-cors', cache: 'no-store' });
          break;
        } catch {
          await new Promise((r) => setTimeout(r, 500));
        }
      }
      window.location.assign(target);
    };
    const tick = async () => {
      polls++;
      let setupStill = false;
      try {
        const st = await get('/api/setup/status', keyHeader);
        setupStill = st.mode === 'setup';
      } catch {
        setupStill = false;
      }
      if (!setupStill || polls > 20) leave();
      else setTimeout(tick, 1000);
    };
    setTimeout(tick, 1000);
  }, [listen, keyHeader]);
  return (
    <div className={s.center} role="status">
      <Spinner />
      <Text>{note}</Text>
    </div>
  );
}

function Wizard({ status, keyHeader }) {
  const s = useStyles();
  const [db, setDb] = useState(ENGINE_DEFAULTS);
  const [test, setTest] = useState(null);
  const [net, setNet] = useState({ listen: status.listen ?? '', public_url: '' });
  const [admin, setAdmin] = useState({ user: 'admin', password: '', confirm: '' });
  const [step, setStep] = useState(0);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [done, setDone] = useState(false);

  const reconnect = !!(test?.ok && test.res.installed);
  const names = reconnect ? ['Engine', 'Network', 'Reconnect'] : ['Engine', 'Network', 'Admin', 'Finish'];
  const last = names.length - 1;
  const current = Math.min(step, last);

  const stepError = () => {
    const name = names[current];
    if (name === 'Engine' && !test?.ok) return 'Test the connection first.';
    if (name === 'Admin') {
      if (!admin.user.trim()) return 'An administrator username is required';
      if (!admin.password) return 'A password is required';
      if (admin.password !== admin.confirm) return 'Passwords do not match';
    }
    return '';
  };
  const next = (e) => {
    e.preventDefault();
    const problem = stepError();
    setError(problem);
    if (!problem) setStep(current + 1);
  };
  const back = () => {
    setError('');
    setStep(current - 1);
  };
  const start = async () => {
    setBusy(true);
    setError('');
    try {
      if (reconnect) {
        await post('/api/setup/reconnect', { db, listen: net.listen, public_url: net.public_url }, keyHeader);
      } else {
        await post(
          '/api/setup/finish',
          { db, listen: net.listen, public_url: net.public_url, admin_user: admin.user.trim(), admin_password: admin.password },
          keyHeader,
        );
      }
      setDone(true);
    } catch (e) {
      setError(e.message);
      setBusy(false);
    }
  };

  if (done) return <Waiting listen={net.listen} keyHeader={keyHeader} />;

  const name = names[current];
  return (
    <form onSubmit={next} style={{ display: 'contents' }} aria-label={`${name} step`}>
      <Steps names={names} current={current} />
      <Text as="h2" size={500} weight="semibold" style={{ margin: 0 }}>
        {name}
      </Text>
      {name === 'Engine' && <EngineStep db={db} setDb={setDb} test={test} setTest={setTest} keyHeader={keyHeader} />}
      {name === 'Network' && (
        <>
          <Field label="Console listen address" hint="host:port the console serves on after installation">
            <Input value={net.listen} onChange={(_, d) => setNet((n) => ({ ...n, listen: d.value }))} className={s.mono} />
          </Field>
          <Field label="Public URL" hint="Optional: the address users reach the console at, such as https://murl.example.com">
            <Input value={net.public_url} onChange={(_, d) => setNet((n) => ({ ...n, public_url: d.value }))} />
          </Field>
        </>
      )}
      {name === 'Admin' && (
        <>
          <Text>The first console administrator.</Text>
          <Field label="Administrator username" required>
            <Input value={admin.user} onChange={(_, d) => setAdmin((a) => ({ ...a, user: d.value }))} autoComplete="off" />
          </Field>
          <Field label="Password" required>
            <Input
              type="password"
              value={admin.password}
              onChange={(_, d) => setAdmin((a) => ({ ...a, password: d.value }))}
              autoComplete="new-password"
            />
          </Field>
          <Field label="Confirm password" required>
            <Input
              type="password"
              value={admin.confirm}
              onChange={(_, d) => setAdmin((a) => ({ ...a, confirm: d.value }))}
              autoComplete="new-password"
            />
          </Field>
        </>
      )}
      {(name === 'Finish' || name === 'Reconnect') && (
        <>
          <dl className={s.summary}>
            <dt className={s.term}>Engine</dt>
            <dd style={{ margin: 0 }} className={s.mono}>
              {db.user}@{db.host || '127.0.0.1'}:{db.port || '5432'}/{db.name || 'main'}
              {db.ssl ? ' (TLS)' : ''}
            </dd>
            <dt className={s.term}>Console listen</dt>
            <dd style={{ margin: 0 }} className={s.mono}>
              {net.listen || status.listen}
            </dd>
            {net.public_url && (
              <>
                <dt className={s.term}>Public URL</dt>
                <dd style={{ margin: 0 }}>{net.public_url}</dd>
              </>
            )}
            <dt className={s.term}>{reconnect ? 'Existing administrator' : 'Administrator'}</dt>
            <dd style={{ margin: 0 }}>{reconnect ? test.res.admin_user : admin.user.trim()}</dd>
          </dl>
          <Text>
            {reconnect
              ? 'The server joins the existing installation; nothing in the database is changed.'
              : 'The server creates its registry in the database, then restarts as the console.'}
          </Text>
        </>
      )}
      <ErrorBar error={error} />
      <div className={s.nav}>
        {current > 0 && (
          <Button onClick={back} disabled={busy}>
            Back
          </Button>
        )}
        {current < last ? (
          <Button appearance="primary" type="submit">
            Continue
          </Button>
        ) : (
          <Button appearance="primary" onClick={start} disabled={busy}>
            {busy ? 'Working…' : reconnect ? 'Reconnect & start' : 'Install & start'}
          </Button>
        )}
      </div>
    </form>
  );
}

export function Installer() {
  const [state, setState] = useState({ phase: 'loading' });
  const [key, setKey] = useState('');
  const keyHeader = key ? { 'X-Setup-Key': key } : {};

  useEffect(() => {
    const url = new URL(window.location.href);
    const k = url.searchParams.get('key') ?? '';
    if (url.searchParams.has('key')) {
      url.searchParams.delete('key');
      window.history.replaceState(null, '', url.pathname + url.search + url.hash);
    }
    setKey(k);
    get('/api/setup/status', k ? { 'X-Setup-Key': k } : {})
      .then((st) => setState(st.mode === 'setup' ? { phase: 'wizard', status: st } : { phase: 'installed' }))
      .catch((e) => setState(e instanceof ApiError && e.status === 410 ? { phase: 'installed' } : { phase: 'key' }));
  }, []);

  return (
    <Frame>
      {state.phase === 'loading' && <Spinner label="Loading…" />}
      {state.phase === 'installed' && (
        <div style={{ display: 'flex', flexDirection: 'column', gap: 12 }}>
          <Text as="h2" size={500} weight="semibold" style={{ margin: 0 }}>
            <Icon icon={checkIcon} aria-hidden style={{ verticalAlign: 'middle', marginRight: 8 }} />
            Already installed
          </Text>
          <Text>
            This server is set up. <Link href="/">Open the console</Link>
          </Text>
        </div>
      )}
      {state.phase === 'key' && (
        <KeyPage
          onKey={(k, st) => {
            setKey(k);
            setState({ phase: 'wizard', status: st });
          }}
        />
      )}
      {state.phase === 'wizard' && <Wizard status={state.status} keyHeader={keyHeader} />}
    </Frame>
  );
}
