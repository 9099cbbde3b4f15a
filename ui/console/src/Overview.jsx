import {
  Badge,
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
import vhostIcon from '~icons/fluent/server-24-regular';
import topicIcon from '~icons/fluent/document-queue-24-regular';
import subIcon from '~icons/fluent/mail-inbox-24-regular';
import usersIcon from '~icons/fluent/people-24-regular';
import { durabilityState, formatCount, formatMiB, formatRate, formatUptime } from '../../shared/format.js';
import { LineChart } from './Chart.jsx';
import { ErrorBar, Icon, Loading, PageHeader, useStyles } from './common.jsx';

const useOverviewStyles = makeStyles({
  charts: { display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(320px, 1fr))', gap: '16px' },
  tiles: { display: 'grid', gridTemplateColumns: 'repeat(auto-fit, minmax(160px, 1fr))', gap: '16px' },
  tile: {
    display: 'flex',
    alignItems: 'center',
    gap: '12px',
    padding: '16px',
    textDecoration: 'none',
    color: tokens.colorNeutralForeground1,
    backgroundColor: tokens.colorNeutralBackground1,
    border: `1px solid ${tokens.colorNeutralStroke2}`,
    borderRadius: tokens.borderRadiusLarge,
    ':hover': { backgroundColor: tokens.colorNeutralBackground1Hover },
    ':focus-visible': { outline: `2px solid ${tokens.colorStrokeFocus2}` },
  },
  tileIcon: { color: tokens.colorBrandForeground1 },
  num: { fontVariantNumeric: 'tabular-nums' },
});

const COLORS = {
  ready: tokens.colorPaletteBlueForeground2,
  in_flight: tokens.colorPaletteDarkOrangeForeground2,
  total: tokens.colorNeutralForeground3,
  publish: tokens.colorPaletteBlueForeground2,
  deliver: tokens.colorPaletteGreenForeground2,
  ack: tokens.colorPalettePurpleForeground2,
  redeliver: tokens.colorPaletteRedForeground2,
};

export function Overview({ live }) {
  const s = useStyles();
  const o = useOverviewStyles();
  const snap = live.latest;
  const h = live.history;
  const queued = [
    { name: 'ready', color: COLORS.ready, values: h.map((x) => x.queued?.ready ?? 0) },
    { name: 'in flight', color: COLORS.in_flight, values: h.map((x) => x.queued?.in_flight ?? 0) },
    { name: 'total', color: COLORS.total, dashed: true, values: h.map((x) => x.queued?.total ?? 0) },
  ];
  const rates = [
    { name: 'publish', color: COLORS.publish, values: h.map((x) => x.rates?.publish_s ?? 0) },
    { name: 'deliver', color: COLORS.deliver, values: h.map((x) => x.rates?.deliver_s ?? 0) },
    { name: 'ack', color: COLORS.ack, values: h.map((x) => x.rates?.ack_s ?? 0) },
    { name: 'redeliver', color: COLORS.redeliver, values: h.map((x) => x.rates?.redeliver_s ?? 0) },
  ];
  const tiles = [
    ['vhosts', 'Virtual hosts', vhostIcon, snap?.counts?.vhosts],
    ['topics', 'Topics', topicIcon, snap?.counts?.topics],
    ['subscriptions', 'Subscriptions', subIcon, snap?.counts?.subscriptions],
    ['users', 'Users', usersIcon, snap?.counts?.users],
  ];
  const dur = durabilityState(snap?.engine);
  return (
    <div className={s.page}>
      <PageHeader title="Overview">
        {!live.connected && h.length > 0 && <Badge color="warning">reconnecting…</Badge>}
      </PageHeader>
      <ErrorBar error={live.error} />
      <section className={o.charts} aria-label="Live charts">
        <div className={s.card}>
          <LineChart
            title="Queued messages"
            subtitle="last 3 minutes"
            label="Queued messages over the last 3 minutes"
            series={queued}
            format={(v) => formatCount(v)}
          />
        </div>
        <div className={s.card}>
          <LineChart
            title="Message rates"
            subtitle="last 3 minutes · per second"
            label="Message rates per second over the last 3 minutes"
            series={rates}
            format={formatRate}
          />
        </div>
      </section>
      <section className={o.tiles} aria-label="Counts">
        {tiles.map(([id, label, icon, n]) => (
          <a key={id} href={`#/${id}`} className={o.tile}>
            <Icon icon={icon} width={28} height={28} className={o.tileIcon} aria-hidden />
            <div>
              <Text block size={200}>
                {label}
              </Text>
              <Text block size={600} weight="semibold" className={o.num} data-testid={`count-${id}`}>
                {n === undefined ? '–' : formatCount(n)}
              </Text>
            </div>
          </a>
        ))}
      </section>
      <section className={s.card} aria-label="Nodes">
        <Text weight="semibold" block style={{ marginBottom: 8 }}>
          Nodes
        </Text>
        {!snap ? (
          <Loading />
        ) : (
          <div className={s.scroll}>
            {/* Sized to its content: a fixed layout gives every column the same width, and the
                engine address with its durability badge spills into the next one. */}
            <Table size="small" aria-label="Nodes" style={{ tableLayout: 'auto' }}>
              <TableHeader>
                <TableRow>
                  <TableHeaderCell>Node</TableHeaderCell>
                  <TableHeaderCell>Heap</TableHeaderCell>
                  <TableHeaderCell>System memory</TableHeaderCell>
                  <TableHeaderCell>Tasks</TableHeaderCell>
                  <TableHeaderCell>Uptime</TableHeaderCell>
                  <TableHeaderCell>Engine</TableHeaderCell>
                  <TableHeaderCell>Anchor database</TableHeaderCell>
                </TableRow>
              </TableHeader>
              <TableBody>
                <TableRow>
                  <TableCell>ravo-murl</TableCell>
                  <TableCell className={o.num}>{formatMiB(snap.runtime?.mem_heap)}</TableCell>
                  <TableCell className={o.num}>{formatMiB(snap.runtime?.mem_sys)}</TableCell>
                  <TableCell className={o.num}>{formatCount(snap.runtime?.goroutines)}</TableCell>
                  <TableCell className={o.num}>{formatUptime(snap.uptime_s)}</TableCell>
                  <TableCell style={{ whiteSpace: 'nowrap' }}>
                    <span className={s.mono}>{snap.engine?.addr}</span>{' '}
                    <Badge appearance="filled" color={dur.tone} data-testid="durability">
                      {dur.text}
                    </Badge>
                  </TableCell>
                  <TableCell className={s.mono}>{snap.engine?.anchor}</TableCell>
                </TableRow>
              </TableBody>
            </Table>
          </div>
        )}
      </section>
    </div>
  );
}
