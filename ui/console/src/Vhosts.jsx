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
  Link,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
  Textarea,
} from '@fluentui/react-components';
import { useEffect, useState } from 'react';
import addIcon from '~icons/fluent/add-24-regular';
import backIcon from '~icons/fluent/arrow-left-24-regular';
import deleteIcon from '~icons/fluent/delete-24-regular';
import vhostIcon from '~icons/fluent/server-24-regular';
import { del, path, post, put } from '../../shared/api.js';
import { formatDate, parseRetention } from '../../shared/format.js';
import { ConfirmDialog, Empty, ErrorBar, Icon, Loading, PageHeader, go, useResource, useStyles } from './common.jsx';

function AddVhostDialog({ open, onClose, onCreated }) {
  const s = useStyles();
  const [name, setName] = useState('');
  const [days, setDays] = useState('3');
  const [description, setDescription] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (open) {
      setName('');
      setDays('3');
      setDescription('');
      setError('');
    }
  }, [open]);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    try {
      await post('/api/vhosts', { name: name.trim(), retention_days: parseRetention(days), description: description.trim() });
      onCreated();
      onClose();
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(_, d) => !d.open && onClose()}>
      <DialogSurface>
        <form onSubmit={submit}>
          <DialogBody>
            <DialogTitle>Add virtual host</DialogTitle>
            <DialogContent className={s.form}>
              <ErrorBar error={error} />
              <Field label="Name" required hint="lowercase letters, digits and _">
                <Input value={name} onChange={(_, d) => setName(d.value)} autoFocus />
              </Field>
              <Field label="Default retention (days)" hint="Topics created in this vhost start with this retention.">
                <Input type="number" value={days} onChange={(_, d) => setDays(d.value)} />
              </Field>
              <Field label="Description">
                <Textarea value={description} onChange={(_, d) => setDescription(d.value)} />
              </Field>
            </DialogContent>
            <DialogActions>
              <Button appearance="secondary" onClick={onClose}>
                Cancel
              </Button>
              <Button appearance="primary" type="submit" disabled={busy || !name.trim()}>
                {busy ? 'Creating…' : 'Create'}
              </Button>
            </DialogActions>
          </DialogBody>
        </form>
      </DialogSurface>
    </Dialog>
  );
}

export function Vhosts({ admin }) {
  const s = useStyles();
  const { data, error, loading, reload } = useResource('/api/vhosts');
  const [adding, setAdding] = useState(false);
  const [deleting, setDeleting] = useState(null);
  const vhosts = data?.vhosts ?? [];
  return (
    <div className={s.page}>
      <PageHeader title="Virtual hosts">
        {admin && (
          <Button appearance="primary" icon={<Icon icon={addIcon} />} onClick={() => setAdding(true)}>
            Add vhost
          </Button>
        )}
      </PageHeader>
      <ErrorBar error={error} />
      <div className={s.card}>
        {loading && !data ? (
          <Loading />
        ) : vhosts.length === 0 ? (
          <Empty icon={vhostIcon} title="No virtual hosts">
            {admin ? 'Add one to group topics under their own retention.' : 'You have no access to any virtual host yet.'}
          </Empty>
        ) : (
          <div className={s.scroll}>
            <Table aria-label="Virtual hosts">
              <TableHeader>
                <TableRow>
                  <TableHeaderCell>Name</TableHeaderCell>
                  <TableHeaderCell>Topics</TableHeaderCell>
                  <TableHeaderCell>Retention</TableHeaderCell>
                  <TableHeaderCell>Description</TableHeaderCell>
                  <TableHeaderCell>Created</TableHeaderCell>
                  {admin && <TableHeaderCell aria-label="Actions" />}
                </TableRow>
              </TableHeader>
              <TableBody>
                {vhosts.map((v) => (
                  <TableRow key={v.name}>
                    <TableCell>
                      <Link href={`#/vhosts/${encodeURIComponent(v.name)}`}>{v.name}</Link>{' '}
                      {v.anchor && <Badge appearance="tint">anchor</Badge>}
                    </TableCell>
                    <TableCell>{v.topics}</TableCell>
                    <TableCell>{v.retention_days} days</TableCell>
                    <TableCell>{v.description}</TableCell>
                    <TableCell>{formatDate(v.created)}</TableCell>
                    {admin && (
                      <TableCell>
                        {!v.anchor && (
                          <Button
                            appearance="subtle"
                            icon={<Icon icon={deleteIcon} />}
                            aria-label={`Delete ${v.name}`}
                            onClick={() => setDeleting(v)}
                          />
                        )}
                      </TableCell>
                    )}
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          </div>
        )}
      </div>
      <AddVhostDialog open={adding} onClose={() => setAdding(false)} onCreated={reload} />
      <ConfirmDialog
        open={!!deleting}
        title={`Delete virtual host ${deleting?.name ?? ''}?`}
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          await del(path`/api/vhosts/${deleting.name}`);
          reload();
        }}
      >
        The vhost's engine database is dropped. A vhost that still has topics cannot be deleted.
      </ConfirmDialog>
    </div>
  );
}

export function VhostDetail({ name, admin }) {
  const s = useStyles();
  const vhosts = useResource('/api/vhosts');
  const topics = useResource(`/api/topics?vhost=${encodeURIComponent(name)}`);
  const v = vhosts.data?.vhosts?.find((x) => x.name === name);
  const [days, setDays] = useState('');
  const [description, setDescription] = useState('');
  const [saved, setSaved] = useState('');
  const [error, setError] = useState('');
  const [deleting, setDeleting] = useState(false);
  useEffect(() => {
    if (v) {
      setDays(String(v.retention_days));
      setDescription(v.description ?? '');
    }
  }, [v?.name, v?.retention_days, v?.description]); // eslint-disable-line react-hooks/exhaustive-deps

  const save = async (e) => {
    e.preventDefault();
    setError('');
    setSaved('');
    try {
      await put(path`/api/vhosts/${name}`, { retention_days: parseRetention(days), description: description.trim() });
      setSaved('Saved.');
      vhosts.reload();
    } catch (err) {
      setError(err.message);
    }
  };
  const list = topics.data?.topics ?? [];
  return (
    <div className={s.page}>
      <div>
        <Button appearance="subtle" icon={<Icon icon={backIcon} />} onClick={() => go('#/vhosts')}>
          Virtual hosts
        </Button>
      </div>
      <PageHeader title={`Virtual host ${name}`}>
        {admin && v && !v.anchor && (
          <Button icon={<Icon icon={deleteIcon} />} onClick={() => setDeleting(true)}>
            Delete
          </Button>
        )}
      </PageHeader>
      <ErrorBar error={vhosts.error} />
      {vhosts.loading && !vhosts.data ? (
        <Loading />
      ) : !v ? (
        <Empty icon={vhostIcon} title="No such virtual host">
          It does not exist, or you have no access to it.
        </Empty>
      ) : (
        <form className={`${s.card} ${s.form}`} onSubmit={save} aria-label="Virtual host settings">
          <ErrorBar error={error} />
          <Field label="Engine database" hint="Fixed when the vhost was created.">
            <Input value={v.dbname} readOnly className={s.mono} />
          </Field>
          <Field label="Default retention (days)">
            <Input type="number" value={days} onChange={(_, d) => setDays(d.value)} disabled={!admin} />
          </Field>
          <Field label="Description">
            <Textarea value={description} onChange={(_, d) => setDescription(d.value)} disabled={!admin} />
          </Field>
          {admin && (
            <div className={s.header}>
              <Button appearance="primary" type="submit">
                Save
              </Button>
              <Text role="status">{saved}</Text>
            </div>
          )}
        </form>
      )}
      <div className={s.card}>
        <Text weight="semibold" block style={{ marginBottom: 8 }}>
          Topics
        </Text>
        <ErrorBar error={topics.error} />
        {topics.loading && !topics.data ? (
          <Loading />
        ) : list.length === 0 ? (
          <Empty title="No topics in this vhost" />
        ) : (
          <Table size="small" aria-label={`Topics of ${name}`}>
            <TableHeader>
              <TableRow>
                <TableHeaderCell>Name</TableHeaderCell>
                <TableHeaderCell>Retention</TableHeaderCell>
                <TableHeaderCell>Subscriptions</TableHeaderCell>
                <TableHeaderCell>Description</TableHeaderCell>
              </TableRow>
            </TableHeader>
            <TableBody>
              {list.map((t) => (
                <TableRow key={t.name}>
                  <TableCell>{t.name}</TableCell>
                  <TableCell>{t.retention_days} days</TableCell>
                  <TableCell>{t.subscriptions}</TableCell>
                  <TableCell>{t.description}</TableCell>
                </TableRow>
              ))}
            </TableBody>
          </Table>
        )}
      </div>
      <ConfirmDialog
        open={deleting}
        title={`Delete virtual host ${name}?`}
        onClose={() => setDeleting(false)}
        onConfirm={async () => {
          await del(path`/api/vhosts/${name}`);
          go('#/vhosts');
        }}
      >
        The vhost's engine database is dropped. A vhost that still has topics cannot be deleted.
      </ConfirmDialog>
    </div>
  );
}
