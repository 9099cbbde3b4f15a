import {
  Badge,
  Button,
  Checkbox,
  DrawerBody,
  DrawerFooter,
  DrawerHeader,
  DrawerHeaderTitle,
  Field,
  Input,
  OverlayDrawer,
  Radio,
  RadioGroup,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
} from '@fluentui/react-components';
import { useEffect, useState } from 'react';
import addIcon from '~icons/fluent/add-24-regular';
import deleteIcon from '~icons/fluent/delete-24-regular';
import dismissIcon from '~icons/fluent/dismiss-24-regular';
import editIcon from '~icons/fluent/edit-24-regular';
import usersIcon from '~icons/fluent/people-24-regular';
import { del, path, post, put } from '../../shared/api.js';
import { formatDate } from '../../shared/format.js';
import { ConfirmDialog, Empty, ErrorBar, Icon, Loading, PageHeader, useResource, useStyles } from './common.jsx';

// Which vhosts a user or token may use: all, or the ones ticked.
export function VhostAccess({ all, selected, vhosts, onChange, legend = 'Vhost access' }) {
  return (
    <>
      <Field label={legend}>
        <RadioGroup value={all ? 'all' : 'some'} onChange={(_, d) => onChange(d.value === 'all', selected)}>
          <Radio value="all" label="All vhosts" />
          <Radio value="some" label="Selected vhosts only" />
        </RadioGroup>
      </Field>
      {!all && (
        <fieldset style={{ border: 'none', margin: 0, padding: '0 0 0 24px' }}>
          <legend className="murl-visually-hidden">Selected vhosts</legend>
          {vhosts.length === 0 && <Text>No vhosts exist yet.</Text>}
          {vhosts.map((v) => (
            <Checkbox
              key={v.name}
              label={v.name}
              checked={selected.includes(v.name)}
              onChange={(_, d) =>
                onChange(false, d.checked ? [...selected, v.name] : selected.filter((x) => x !== v.name))
              }
            />
          ))}
        </fieldset>
      )}
    </>
  );
}

function UserPanel({ open, user, vhosts, onClose, onSaved }) {
  const s = useStyles();
  const editing = !!user;
  const [form, setForm] = useState({ username: '', password: '', role: 'member', all: false, vhosts: [] });
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    if (!open) return;
    setError('');
    setForm(
      user
        ? { username: user.username, password: '', role: user.role, all: user.all_vhosts, vhosts: user.vhosts ?? [] }
        : { username: '', password: '', role: 'member', all: false, vhosts: [] },
    );
  }, [open, user]);
  const submit = async (e) => {
    e.preventDefault();
    setBusy(true);
    setError('');
    const body = { role: form.role, password: form.password, all_vhosts: form.all, vhosts: form.all ? [] : form.vhosts };
    try {
      if (editing) await put(path`/api/users/${user.username}`, body);
      else await post('/api/users', { ...body, username: form.username.trim() });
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
            {editing ? `Edit user ${user.username}` : 'Add user'}
          </DrawerHeaderTitle>
        </DrawerHeader>
        <DrawerBody>
          <div className={s.form}>
            <ErrorBar error={error} />
            <Field label="Username" required={!editing}>
              <Input
                value={form.username}
                onChange={(_, d) => setForm((f) => ({ ...f, username: d.value }))}
                disabled={editing}
                autoComplete="off"
              />
            </Field>
            <Field
              label="Password"
              required={!editing}
              hint={editing ? 'Leave empty to keep the current password.' : undefined}
            >
              <Input
                type="password"
                value={form.password}
                onChange={(_, d) => setForm((f) => ({ ...f, password: d.value }))}
                autoComplete="new-password"
              />
            </Field>
            <Field label="Role">
              <RadioGroup value={form.role} onChange={(_, d) => setForm((f) => ({ ...f, role: d.value }))} layout="horizontal">
                <Radio value="admin" label="admin" />
                <Radio value="member" label="member" />
              </RadioGroup>
            </Field>
            <VhostAccess
              all={form.all}
              selected={form.vhosts}
              vhosts={vhosts}
              onChange={(all, sel) => setForm((f) => ({ ...f, all, vhosts: sel }))}
            />
          </div>
        </DrawerBody>
        <DrawerFooter>
          <Button
            appearance="primary"
            type="submit"
            disabled={busy || (!editing && (!form.username.trim() || !form.password))}
          >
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

export function Users({ admin, me }) {
  const s = useStyles();
  const { data, error, loading, reload } = useResource('/api/users');
  const vhosts = useResource('/api/vhosts').data?.vhosts ?? [];
  const [panel, setPanel] = useState({ open: false, user: null });
  const [deleting, setDeleting] = useState(null);
  const users = data?.users ?? [];
  return (
    <div className={s.page}>
      <PageHeader title="Users">
        {admin && (
          <Button appearance="primary" icon={<Icon icon={addIcon} />} onClick={() => setPanel({ open: true, user: null })}>
            Add user
          </Button>
        )}
      </PageHeader>
      <ErrorBar error={error} />
      <div className={s.card}>
        {loading && !data ? (
          <Loading />
        ) : users.length === 0 ? (
          <Empty icon={usersIcon} title="No users to show" />
        ) : (
          <div className={s.scroll}>
            <Table aria-label="Users">
              <TableHeader>
                <TableRow>
                  <TableHeaderCell>Username</TableHeaderCell>
                  <TableHeaderCell>Role</TableHeaderCell>
                  <TableHeaderCell>Vhost access</TableHeaderCell>
                  <TableHeaderCell>Created</TableHeaderCell>
                  <TableHeaderCell aria-label="Actions" />
                </TableRow>
              </TableHeader>
              <TableBody>
                {users.map((u) => (
                  <TableRow key={u.username}>
                    <TableCell>
                      {u.username} {u.username === me && <Badge appearance="outline">you</Badge>}
                    </TableCell>
                    <TableCell>
                      <Badge appearance="tint" color={u.role === 'admin' ? 'brand' : 'informative'}>
                        {u.role}
                      </Badge>
                    </TableCell>
                    <TableCell>{u.all_vhosts ? 'All vhosts' : (u.vhosts ?? []).join(', ') || 'none'}</TableCell>
                    <TableCell>{formatDate(u.created)}</TableCell>
                    <TableCell>
                      <div className={s.actions}>
                        <Button
                          appearance="subtle"
                          icon={<Icon icon={editIcon} />}
                          aria-label={`Edit ${u.username}`}
                          onClick={() => setPanel({ open: true, user: u })}
                        />
                        <Button
                          appearance="subtle"
                          icon={<Icon icon={deleteIcon} />}
                          aria-label={`Delete ${u.username}`}
                          disabled={u.username === me}
                          onClick={() => setDeleting(u)}
                        />
                      </div>
                    </TableCell>
                  </TableRow>
                ))}
              </TableBody>
            </Table>
          </div>
        )}
      </div>
      <UserPanel
        open={panel.open}
        user={panel.user}
        vhosts={vhosts}
        onClose={() => setPanel((p) => ({ ...p, open: false }))}
        onSaved={reload}
      />
      <ConfirmDialog
        open={!!deleting}
        title={`Delete user ${deleting?.username ?? ''}?`}
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          await del(path`/api/users/${deleting.username}`);
          reload();
        }}
      >
        The account can no longer sign in. Sessions it already holds last until they expire.
      </ConfirmDialog>
    </div>
  );
}
