import { Button, Field, Input, Text, makeStyles, tokens } from '@fluentui/react-components';
import { useEffect, useState } from 'react';
import { get, post } from '../../shared/api.js';
import { ErrorBar } from './common.jsx';

const useSignInStyles = makeStyles({
  wrap: {
    minHeight: '100%',
    display: 'grid',
    justifyItems: 'center',
    alignContent: 'center',
    rowGap: '16px',
    backgroundColor: tokens.colorNeutralBackground2,
    padding: '16px',
    boxSizing: 'border-box',
  },
  card: {
    width: '360px',
    maxWidth: '100%',
    padding: '24px',
    boxSizing: 'border-box',
    backgroundColor: tokens.colorNeutralBackground1,
    borderRadius: tokens.borderRadiusXLarge,
    boxShadow: tokens.shadow8,
  },
  form: { display: 'flex', flexDirection: 'column', gap: '16px' },
  footer: { color: tokens.colorNeutralForeground3, textAlign: 'center' },
});

export function SignIn({ onSignedIn }) {
  const s = useSignInStyles();
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [version, setVersion] = useState(null);

  useEffect(() => {
    get('/api/version')
      .then(setVersion)
      .catch(() => setVersion(null));
  }, []);

  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await post('/api/auth/login', { username: username.trim(), password });
      await onSignedIn();
    } catch (err) {
      setError(err.message);
      setBusy(false);
    }
  };

  return (
    <main className={s.wrap}>
      <div className={s.card}>
        <form className={s.form} onSubmit={submit} aria-label="Sign in">
          <Text as="h1" size={600} weight="semibold" style={{ margin: 0 }}>
            RAVO Murl
          </Text>
          <Text>Sign in to the console.</Text>
          <ErrorBar error={error} />
          <Field label="Username" required>
            <Input value={username} onChange={(_, d) => setUsername(d.value)} autoComplete="username" autoFocus />
          </Field>
          <Field label="Password" required>
            <Input
              type="password"
              value={password}
              onChange={(_, d) => setPassword(d.value)}
              autoComplete="current-password"
            />
          </Field>
          <Button appearance="primary" type="submit" disabled={busy || !username.trim() || !password}>
            {busy ? 'Signing in…' : 'Sign in'}
          </Button>
        </form>
      </div>
      <Text size={200} className={s.footer} aria-label="Version">
        {version
          ? `RAVO Murl ${version.version}${version.engine_version ? ` · ravo-db ${version.engine_version}` : ''}`
          : 'RAVO Murl'}
      </Text>
    </main>
  );
}
