import {
  Badge,
  Button,
  Table,
  TableBody,
  TableCell,
  TableHeader,
  TableHeaderCell,
  TableRow,
  Text,
  Tooltip,
} from '@fluentui/react-components';
import { useState } from 'react';
import deleteIcon from '~icons/fluent/delete-24-regular';
import prevIcon from '~icons/fluent/chevron-left-24-regular';
import nextIcon from '~icons/fluent/chevron-right-24-regular';
import subIcon from '~icons/fluent/mail-inbox-24-regular';
import { del, path } from '../../shared/api.js';
import { formatCount, pageOf } from '../../shared/format.js';
import { ConfirmDialog, Empty, ErrorBar, Icon, Loading, PageHeader, useResource, useStyles } from './common.jsx';

const PAGE = 15;

export function Subscriptions({ admin }) {
  const s = useStyles();
  const { data, error, loading, reload } = useResource('/api/subscriptions', 3000);
  const [page, setPage] = useState(0);
  const [deleting, setDeleting] = useState(null);
  const all = data?.subscriptions ?? [];
  const view = pageOf(all, page, PAGE);
  const num = { fontVariantNumeric: 'tabular-nums' };
  return (
    <div className={s.page}>
      <PageHeader title="Subscriptions">
        <Text size={200}>refreshed every 3 seconds</Text>
      </PageHeader>
      <ErrorBar error={error} />
      <div className={s.card}>
        {loading && !data ? (
          <Loading />
        ) : all.length === 0 ? (
          <Empty icon={subIcon} title="No subscriptions yet">
            Workers create subscriptions by connecting to the subscribe WebSocket, GET
            /v1/sub/&lt;vhost&gt;/&lt;topic&gt;/&lt;subscription&gt;, with the create flag and a bearer token.
          </Empty>
        ) : (
          <>
            <div className={s.scroll}>
              <Table aria-label="Subscriptions">
                <TableHeader>
                  <TableRow>
                    <TableHeaderCell>Vhost</TableHeaderCell>
                    <TableHeaderCell>Topic</TableHeaderCell>
                    <TableHeaderCell>Name</TableHeaderCell>
                    <TableHeaderCell>Filter</TableHeaderCell>
                    <TableHeaderCell>Workers</TableHeaderCell>
                    <TableHeaderCell>Cursor</TableHeaderCell>
                    <TableHeaderCell>Lag</TableHeaderCell>
                    <TableHeaderCell>In flight</TableHeaderCell>
                    <TableHeaderCell>Backoff</TableHeaderCell>
                    {admin && <TableHeaderCell aria-label="Actions" />}
                  </TableRow>
                </TableHeader>
                <TableBody>
                  {view.rows.map((x) => {
                    const key = `${x.vhost}/${x.topic}/${x.name}`;
                    return (
                      <TableRow key={key} data-sub={key}>
                        <TableCell>{x.vhost}</TableCell>
                        <TableCell>{x.topic}</TableCell>
                        <TableCell>
                          {x.name}{' '}
                          {x.gapped && (
                            <Tooltip content="Messages expired before this subscription read them" relationship="description">
                              <Badge color="warning" appearance="tint">
                                gapped
                              </Badge>
                            </Tooltip>
                          )}
                        </TableCell>
                        <TableCell className={s.mono}>{x.filter || '—'}</TableCell>
                        <TableCell>
                          {x.attached ? (
                            <Badge color="success" appearance="tint" data-testid="workers">
                              {x.workers} attached
                            </Badge>
                          ) : (
                            <Badge color="subtle" appearance="outline" data-testid="workers">
                              idle
                            </Badge>
                          )}
                        </TableCell>
                        <TableCell style={num}>{formatCount(x.cursor)}</TableCell>
                        <TableCell style={num} data-testid="lag">
                          {x.attached ? formatCount(x.lag) : '—'}
                        </TableCell>
                        <TableCell style={num}>{x.attached ? formatCount(x.in_flight) : '—'}</TableCell>
                        <TableCell style={num}>{x.attached ? formatCount(x.backoff) : '—'}</TableCell>
                        {admin && (
                          <TableCell>
                            <Tooltip
                              content={x.attached ? 'Disconnect its workers first' : `Delete ${key}`}
                              relationship="label"
                            >
                              <Button
                                appearance="subtle"
                                icon={<Icon icon={deleteIcon} />}
                                disabledFocusable={x.attached}
                                onClick={() => setDeleting(x)}
                              />
                            </Tooltip>
                          </TableCell>
                        )}
                      </TableRow>
                    );
                  })}
                </TableBody>
              </Table>
            </div>
            {view.pages > 1 && (
              <nav aria-label="Pages of subscriptions" className={s.header} style={{ justifyContent: 'flex-end', marginTop: 8 }}>
                <Button
                  appearance="subtle"
                  icon={<Icon icon={prevIcon} />}
                  aria-label="Previous page"
                  disabled={view.page === 0}
                  onClick={() => setPage(view.page - 1)}
                />
                <Text>
                  Page {view.page + 1} of {view.pages} · {all.length} subscriptions
                </Text>
                <Button
                  appearance="subtle"
                  icon={<Icon icon={nextIcon} />}
                  aria-label="Next page"
                  disabled={view.page >= view.pages - 1}
                  onClick={() => setPage(view.page + 1)}
                />
              </nav>
            )}
          </>
        )}
      </div>
      <ConfirmDialog
        open={!!deleting}
        title={`Delete subscription ${deleting?.name ?? ''}?`}
        onClose={() => setDeleting(null)}
        onConfirm={async () => {
          await del(path`/api/subscriptions/${deleting.vhost}/${deleting.topic}/${deleting.name}`);
          reload();
        }}
      >
        Its cursor and delivery state are removed. A worker that connects again later with the create flag starts a new
        one.
      </ConfirmDialog>
    </div>
  );
}
