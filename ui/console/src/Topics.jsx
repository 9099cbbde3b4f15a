import {
  Button,
  DrawerBody,
  DrawerFooter,
  DrawerHeader,
  DrawerHeaderTitle,
  Field,
  Input,
  OverlayDrawer,
  Select,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Textarea,
} from '@fluentui/react-components';
import { useEffect, useState } from 'react';
import addIcon from '~icons/fluent/add-24-regular';
import deleteIcon from '~icons/fluent/delete-24-regular';
import dismissIcon from '~icons/fluent/dismiss-24-regular';
import editIcon from '~icons/fluent/edit-24-regular';
import topicIcon from '~icons/fluent/document-queue-24-regular';
import { del, path, post, put } from '../../shared/api.js';
import { formatDate } from '../../shared/format.js';
import { ConfirmDialog, Empty, ErrorBar, Icon, Loading, PageHeader, useResource, useStyles } from './common.jsx';

// Add (topic null) or edit a topic in a side panel.
function TopicPanel({ open, topic, vhosts, onClose, onSaved }) {
  const s = useStyles();
  const editing = !!topic;
  const [form, setForm] = useState({ vhost: '', name: '', days: '', description: '' });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    setError('');
    if (topic) {
      setForm({ vhost: topic.vhost, name: topic.name, days: String(topic.retention_days), description: topic.description ?? '' });
    } else {
      const first = vhosts[0];
      setForm({ vhost: first?.name ?? '', name: '', days: String(first?.retention_days ?? 3), description: '' });
    }
  }, [open, topic]); // eslint-disable-line react-hooks/exhaustive-deps
  const set = (k) => (_, d) => setForm((f) => ({ ...f, [k]: d.value }));
  const pickVhost = (_, d) => {
    const v = vhosts.find((x) => x.name === d.value);
    setForm((f) => ({ ...f, vhost: d.value, days: String(v?.retention_days ?? f.days) }));
  };
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    const days = Number.parseInt(form.days, 10) || 0;
    try {
      if (editing) {
        await put(path`/api/topics/${topic.vhost}/${topic.name}`, { retention_days: days, description: form.description.trim() });
      } else {
        await post('/api/topics', {
          vhost: form.vhost,
          name: form.name.trim(),
          retention_days: days,
          description: form.description.trim(),
        });
      }
      onSaved();
      onClose();
    } catch (err) {
      setError(err.message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <OverlayDrawer position="end" size="medium" open={open} onOpenChange={(_, d) => !d.open && onClose()}>
      <form onSubmit={submit} style={{ display: 'contents' }}>
        <DrawerHeader>
          <DrawerHeaderTitle
            action={<Button appearance="subtle" aria-label="Close" icon={<Icon icon={dismissIcon} />} onClick={onClose} />}
          >
            {editing ? `Edit topic ${topic.name}` : 'Add topic'}
          </DrawerHeaderTitle>
        </DrawerHeader>
        <DrawerBody>
          <div className={s.form}>
            <ErrorBar error={error} />
            <Field label="Virtual host" required>
              <Select value={form.vhost} onChange={pickVhost} disabled={editing}>
                {editing && <option value={form.vhost}>{form.vhost}</option>}
                {!editing &&
                  vhosts.map((v) => (
                    <option key={v.name} value={v.name}>
                      {v.name}
                    </option>
                  ))}
              </Select>
            </Field>
            <Field label="Name" required hint={editing ? 'A topic keeps its name.' : 'lowercase letters, digits and _'}>
              <Input value={form.name} onChange={set('name')} disabled={editing} />
            </Field>
            <Field label="Retention (days)">
              <Input type="number" value={form.days} onChange={set('days')} />
            </Field>
            <Field label="Description">
              <Textarea value={form.description} onChange={set('description')} />
            </Field>
          </div>
        </DrawerBody>
        <DrawerFooter>
          <Button appearance="primary" type="submit" disabled={busy || !form.vhost || !form.name.trim()}>
            {busy ? 'Saving…' : editing ? 'Save' : 'Create'}
          </Button>
          <Button appearance="secondary" onClick={onClose}>
            Cancel
          </Button>
        </DrawerFooter>
      </form>
    </OverlayDrawer>
  );
}

export function Topics({ admin }) {
  const s = useStyles();
  const [filter, setFilter] = useState('');
  const url = filter ? `/api/topics?vhost=${encodeURIComponent(filter)}` : '/api/topics';
  const { data, error, loading, reload } = useResource(url);
  const vhosts = useResource('/api/vhosts').data?.vhosts ?? [];
  const [panel, setPanel] = useState({ open: false, topic: null });
  const [deleting, setDeleting] = useState(null);
  const topics = data?.topics ?? [];
  return (
    <div className={s.page}>
      <PageHeader title="Topics">
        <Select aria-label="Filter by virtual host" value={filter} onChange={(_, d) => setFilter(d.value)}>
          <option value="">All vhosts</option>
          {vhosts.map((v) => (
            <option key={v.name} value={v.name}>
              {v.name}
            </option>
          ))}
        </Select>
        {admin && (
          <Button
            appearance="primary"
            icon={<Icon icon={addIcon} />}
            onClick={() => setPanel({ open: true, topic: null })}
            disabled={vhosts.length === 0}
          >
            Add topic
          </Button>
        )}
      </PageHeader>
      <ErrorBar error={error} />
      <div className={s.card}>
        {loading && !data ? (
          <Loading />
        ) : topics.length === 0 ? (
          <Empty icon={topicIcon} title="No topics">
            Messages are published to topics with POST /v1/pub/&lt;vhost&gt;/&lt;topic&gt;.
          </Empty>
        ) : (
          <div className={s.scroll}>
            <Table aria-label="Topics">
              <TableHeader>
                <TableRow>
                  <TableHeaderCell>Vhost</TableHeaderCell>
                  <TableHeaderCell>Name</TableHeaderCell>
                  <TableHeaderCell>Retention</TableHeaderCell>
                  <TableHeaderCell>Subscriptions</TableHeaderCell>
                  <TableHeaderCell>Description</TableHeaderCell>
                  <TableHeaderCell>Created</TableHeaderCell>
                  {admin && <TableHeaderCell aria-label="Actions" />}
                </TableRow>
              </TableHeader>
              <TableBody>
                {topics.map((t) => (
                  <TableRow key={`${t.vhost}/${t.name}`}>
                    <TableCell>{t.vhost}</TableCell>
                    <TableCell>{t.name}</TableCell>
                    <TableCell>{t.retention_days} days</TableCell>
                    <TableCell>{t.subscriptions}</TableCell>
                    <TableCell>{t.description}</TableCell>
                    <TableCell>{formatDate(t.created)}</TableCell>
                    {admin && (
                      <TableCell>
                        <div className={s.actions}>
                          <Button
                            appearance="subtle"
                            icon={<Icon icon={editIcon} />}
                            aria-label={`Edit ${t.vhost}/${t.name}`}
                            onClick={() => setPanel({ open: true, topic: t })}
                          />
                          <Button
                            appearance="subtle"
                            icon={<Icon icon={deleteIcon} />}
                            aria-label={`Delete ${t.vhost}/${t.name}`}
                            onClick={() => setDeleting(t)}
                          />
                        </div>
                      </TableCell>
                    )}
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          </div>
        )}
      </div>
      <TopicPanel
        open={panel.open}
        topic={panel.topic}
        vhosts={vhosts}
        onClose={() => setPanel((p) => ({ ...p, open: false }))}
        onSaved={reload}
      />
      <ConfirmDialog
        open={!!deleting}
        title={`Delete topic ${deleting ? `${deleting.vhost}/${deleting.name}` : ''}?`}
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          await del(path`/api/topics/${deleting.vhost}/${deleting.name}`);
          reload();
        }}
      >
        Its stored messages are dropped. A topic that still has subscriptions cannot be deleted.
      </ConfirmDialog>
    </div>
  );
}
