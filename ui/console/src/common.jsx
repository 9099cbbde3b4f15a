// Building blocks the console's pages share.
import {
  Button,
  Dialog,
  DialogActions,
  DialogBody,
  DialogContent,
  DialogSurface,
  DialogTitle,
  MessageBar,
  MessageBarBody,
  Spinner,
  Text,
  makeStyles,
  tokens,
} from '@fluentui/react-components';
import { Icon } from '@iconify/react/offline';
import { useCallback, useEffect, useRef, useState } from 'react';
import { get } from '../../shared/api.js';

export { Icon };

export const useStyles = makeStyles({
  page: { display: 'flex', flexDirection: 'column', gap: '16px', padding: '24px', maxWidth: '1200px' },
  header: { display: 'flex', alignItems: 'center', gap: '12px', flexWrap: 'wrap' },
  grow: { flexGrow: 1 },
  card: {
    backgroundColor: tokens.colorNeutralBackground1,
    border: `1px solid ${tokens.colorNeutralStroke2}`,
    borderRadius: tokens.borderRadiusLarge,
    padding: '16px',
  },
  empty: {
    display: 'flex',
    flexDirection: 'column',
    alignItems: 'center',
    gap: '8px',
    padding: '32px 16px',
    color: tokens.colorNeutralForeground3,
    textAlign: 'center',
  },
  mono: { fontFamily: tokens.fontFamilyMonospace },
  form: { display: 'flex', flexDirection: 'column', gap: '12px' },
  actions: { display: 'flex', gap: '4px', justifyContent: 'flex-end' },
  scroll: { overflowX: 'auto' },
});

export function PageHeader({ title, children }) {
  const s = useStyles();
  return (
    <div className={s.header}>
      <Text as="h1" size={600} weight="semibold" style={{ margin: 0 }}>
        {title}
      </Text>
      <div className={s.grow} />
      {children}
    </div>
  );
}

export function ErrorBar({ error, onDismiss }) {
  if (!error) return null;
  return (
    <MessageBar intent="error" role="alert">
      <MessageBarBody>{error}</MessageBarBody>
      {onDismiss && (
        <Button appearance="transparent" size="small" aria-label="Dismiss" onClick={onDismiss}>
          Dismiss
        </Button>
      )}
    </MessageBar>
  );
}

export function Empty({ icon, title, children }) {
  const s = useStyles();
  return (
    <div className={s.empty}>
      {icon && <Icon icon={icon} width={40} height={40} aria-hidden />}
      <Text weight="semibold">{title}</Text>
      {children && <Text>{children}</Text>}
    </div>
  );
}

export function Loading({ label = 'Loading…' }) {
  return <Spinner size="small" label={label} />;
}

// Loads a JSON resource and reloads it on demand (and every `every` milliseconds when given).
// Keeps the last good data while a reload runs, so live pages do not flicker.
export function useResource(url, every) {
  const [state, setState] = useState({ data: null, error: '', loading: true });
  const alive = useRef(true);
  const load = useCallback(async () => {
    try {
      const data = await get(url);
      if (alive.current) setState({ data, error: '', loading: false });
    } catch (e) {
      if (alive.current) setState((s) => ({ data: s.data, error: e.message, loading: false }));
    }
  }, [url]);
  useEffect(() => {
    alive.current = true;
    setState((s) => ({ ...s, loading: true }));
    load();
    let timer;
    if (every) timer = setInterval(load, every);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [load, every]);
  return { ...state, reload: load };
}

// A confirmation dialog for a destructive action; the action's error is shown in the dialog.
export function ConfirmDialog({ open, title, children, action = 'Delete', onConfirm, onClose }) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  useEffect(() => {
    if (open) setError('');
  }, [open]);
  const confirm = async () => {
    setBusy(true);
    setError('');
    try {
      await onConfirm();
      onClose();
    } catch (e) {
      setError(e.message);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog open={open} onOpenChange={(_, d) => !d.open && onClose()} modalType="alert">
      <DialogSurface>
        <DialogBody>
          <DialogTitle>{title}</DialogTitle>
          <DialogContent>
            <Text block>{children}</Text>
            {error && (
              <div style={{ marginTop: 12 }}>
                <ErrorBar error={error} />
              </div>
            )}
          </DialogContent>
          <DialogActions>
            <Button appearance="secondary" onClick={onClose}>
              Cancel
            </Button>
            <Button appearance="primary" onClick={confirm} disabled={busy}>
              {busy ? 'Working…' : action}
            </Button>
          </DialogActions>
        </DialogBody>
      </DialogSurface>
    </Dialog>
  );
}

export function go(hash) {
  window.location.hash = hash;
}
