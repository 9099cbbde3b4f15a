import {
  Badge,
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  Field,
  Input,
  MessageBar,
  MessageBarBody,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
  makeStyles,
  tokens,
} from '@fluentui/react-components';
import { useEffect, useState } from 'react';
import addIcon from '~icons/fluent/add-24-regular';
import copyIcon from '~icons/fluent/copy-24-regular';
import deleteIcon from '~icons/fluent/delete-24-regular';
import keyIcon from '~icons/fluent/key-24-regular';
import { del, path, post } from '../../shared/api.js';
import { durabilityState, formatDate } from '../../shared/format.js';
import { ConfirmDialog, Empty, ErrorBar, Icon, Loading, PageHeader, useResource, useStyles } from './common.jsx';
import { VhostAccess } from './Users.jsx';

const useSettingsStyles = makeStyles({
  facts: { display: 'grid', gridTemplateColumns: 'max-content 1fr', gap: '8px 24px', margin: 0 },
  term: { color: tokens.colorNeutralForeground3 },
  token: { fontFamily: tokens.fontFamilyMonospace, wordBreak: 'break-all' },
});

function CreateTokenDialog({ open, vhosts, onClose, onCreated }) {
  const s = useStyles();
  const t = useSettingsStyles();
  const [name, setName] = useState('');
  const [all, setAll] = useState(false);
  const [selected, setSelected] = useState([]);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [created, setCreated] = useState(null);
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (open) {
      setName('');
      setAll(false);
      setSelected([]);
      setError('');
      setCreated(null);
      setCopied(false);
    }
  }, [open]);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      const res = await post('/api/tokens', { name: name.trim(), all_vhosts: all, vhosts: all ? [] : selected });
      setCreated(res);
      onCreated();
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  };
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(created.token);
      setCopied(true);
    } catch {
      setCopied(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(_, d) => !d.open && onClose()}>
      <DialogSurface>
        {created ? (
          <DialogBody>
            <DialogTitle>Token {created.info?.name} created</DialogTitle>
            <DialogContent className={s.form}>
              <MessageBar intent="warning">
                <MessageBarBody>
                  Copy the token now. The server stores only a digest of it, so it cannot be shown again.
                </MessageBarBody>
              </MessageBar>
              <Field label="Token">
                <Input value={created.token} readOnly className={t.token} data-testid="new-token" />
              </Field>
            </DialogContent>
            <DialogActions>
              <Button icon={<Icon icon={copyIcon} />} onClick={copy}>
                {copied ? 'Copied' : 'Copy'}
              </Button>
              <Button appearance="primary" onClick={onClose}>
                Done
              </Button>
            </DialogActions>
          </DialogBody>
        ) : (
          <form onSubmit={submit}>
            <DialogBody>
              <DialogTitle>Create token</DialogTitle>
              <DialogContent className={s.form}>
                <ErrorBar error={error} />
                <Field label="Name" required hint="Names the application that uses the token.">
                  <Input value={name} onChange={(_, d) => setName(d.value)} autoFocus />
                </Field>
                <VhostAccess
                  all={all}
                  selected={selected}
                  vhosts={vhosts}
                  onChange={(a, sel) => {
                    setAll(a);
                    setSelected(sel);
                  }}
                />
              </DialogContent>
              <DialogActions>
                <Button appearance="secondary" onClick={onClose}>
                  Cancel
                </Button>
                <Button appearance="primary" type="submit" disabled={busy || !name.trim()}>
                  {busy ? 'Creating…' : 'Create token'}
                </Button>
              </DialogActions>
            </DialogBody>
          </form>
        )}
      </DialogSurface>
    </Dialog>
  );
}

function Tokens() {
  const s = useStyles();
  const { data, error, loading, reload } = useResource('/api/tokens');
  const vhosts = useResource('/api/vhosts').data?.vhosts ?? [];
  const [creating, setCreating] = useState(false);
  const [revoking, setRevoking] = useState(null);
  const tokens = data?.tokens ?? [];
  return (
    <section className={s.card} aria-label="API tokens">
      <div className={s.header} style={{ marginBottom: 8 }}>
        <Text weight="semibold">API tokens</Text>
        <div className={s.grow} />
        <Button appearance="primary" icon={<Icon icon={addIcon} />} onClick={() => setCreating(true)}>
          Create token
        </Button>
      </div>
      <ErrorBar error={error} />
      {loading && !data ? (
        <Loading />
      ) : tokens.length === 0 ? (
        <Empty icon={keyIcon} title="No API tokens">
          Applications publish and consume with a bearer token.
        </Empty>
      ) : (
        <Table aria-label="API tokens">
          <TableHeader>
            <TableRow>
              <TableHeaderCell>Name</TableHeaderCell>
              <TableHeaderCell>Vhost access</TableHeaderCell>
              <TableHeaderCell>Created</TableHeaderCell>
              <TableHeaderCell aria-label="Actions" />
            </TableRow>
          </TableHeader>
          <TableBody>
            {tokens.map((t) => (
              <TableRow key={t.name}>
                <TableCell>{t.name}</TableCell>
                <TableCell>{t.all_vhosts ? 'All vhosts' : (t.vhosts ?? []).join(', ') || 'none'}</TableCell>
                <TableCell>{formatDate(t.created)}</TableCell>
                <TableCell>
                  <div className={s.actions}>
                    <Button
                      appearance="subtle"
                      icon={<Icon icon={deleteIcon} />}
                      aria-label={`Revoke ${t.name}`}
                      onClick={() => setRevoking(t)}
                    >
                      Revoke
                    </Button>
                  </div>
                </TableCell>
              </TableRow>
            ))}
          </TableBody>
        </Table>
      )}
      <CreateTokenDialog open={creating} vhosts={vhosts} onClose={() => setCreating(false)} onCreated={reload} />
      <ConfirmDialog
        open={!!revoking}
        title={`Revoke token ${revoking?.name ?? ''}?`}
        action="Revoke"
        onClose={() => setRevoking(null)}
        onConfirm={async () => {
          await del(path`/api/tokens/${revoking.name}`);
          reload();
        }}
      >
        Applications using it are refused from now on.
      </ConfirmDialog>
    </section>
  );
}

export function Settings({ admin, snapshot, version }) {
  const s = useStyles();
  const t = useSettingsStyles();
  const dur = durabilityState(snapshot?.engine);
  return (
    <div className={s.page}>
      <PageHeader title="Settings" />
      <section className={s.card} aria-label="Broker">
        {!snapshot ? (
          <Loading />
        ) : (
          <dl className={t.facts}>
            <dt className={t.term}>Broker version</dt>
            <dd style={{ margin: 0 }}>{version}</dd>
            <dt className={t.term}>Engine address</dt>
            <dd style={{ margin: 0 }} className={s.mono}>
              {snapshot.engine?.addr}
              {snapshot.engine?.version ? ` (ravo-db ${snapshot.engine.version})` : ''}
            </dd>
            <dt className={t.term}>Anchor vhost</dt>
            <dd style={{ margin: 0 }} className={s.mono}>
              {snapshot.engine?.anchor}
            </dd>
            <dt className={t.term}>Durability</dt>
            <dd style={{ margin: 0 }}>
              <Badge appearance="filled" color={dur.tone}>
                {dur.text}
              </Badge>
            </dd>
          </dl>
        )}
      </section>
      {admin ? (
        <Tokens />
      ) : (
        <section className={s.card}>
          <Text>API tokens are managed by administrators.</Text>
        </section>
      )}
    </div>
  );
}
