import { Badge, Button, Switch, Text, Tooltip, makeStyles, mergeClasses, tokens } from '@fluentui/react-components';
import { useState } from 'react';
import collapseIcon from '~icons/fluent/panel-left-contract-24-regular';
import expandIcon from '~icons/fluent/panel-left-expand-24-regular';
import overviewIcon from '~icons/fluent/home-24-regular';
import vhostIcon from '~icons/fluent/server-24-regular';
import topicIcon from '~icons/fluent/document-queue-24-regular';
import subIcon from '~icons/fluent/mail-inbox-24-regular';
import usersIcon from '~icons/fluent/people-24-regular';
import settingsIcon from '~icons/fluent/settings-24-regular';
import signOutIcon from '~icons/fluent/arrow-exit-20-regular';
import moonIcon from '~icons/fluent/weather-moon-24-regular';
import { useTheme } from '../../shared/theme.jsx';
import { Icon } from './common.jsx';

const KEY = 'murl.sidebar-collapsed';

const useShellStyles = makeStyles({
  root: { display: 'grid', gridTemplateRows: '48px 1fr', height: '100%' },
  header: {
    display: 'flex',
    alignItems: 'center',
    gap: '12px',
    padding: '0 12px',
    backgroundColor: tokens.colorNeutralBackground3,
    borderBottom: `1px solid ${tokens.colorNeutralStroke2}`,
  },
  brand: { display: 'flex', alignItems: 'baseline', gap: '8px' },
  grow: { flexGrow: 1 },
  body: { display: 'flex', minHeight: 0 },
  nav: {
    display: 'flex',
    flexDirection: 'column',
    gap: '2px',
    padding: '8px',
    width: '208px',
    flexShrink: 0,
    boxSizing: 'border-box',
    borderRight: `1px solid ${tokens.colorNeutralStroke2}`,
    backgroundColor: tokens.colorNeutralBackground2,
    transitionProperty: 'width',
    transitionDuration: tokens.durationFast,
  },
  navCollapsed: { width: '56px' },
  link: {
    display: 'flex',
    alignItems: 'center',
    gap: '12px',
    height: '36px',
    padding: '0 10px',
    borderRadius: tokens.borderRadiusMedium,
    color: tokens.colorNeutralForeground2,
    textDecoration: 'none',
    whiteSpace: 'nowrap',
    overflow: 'hidden',
    ':hover': { backgroundColor: tokens.colorNeutralBackground2Hover, color: tokens.colorNeutralForeground1 },
    ':focus-visible': { outline: `2px solid ${tokens.colorStrokeFocus2}`, outlineOffset: '-2px' },
  },
  current: {
    backgroundColor: tokens.colorNeutralBackground1Selected,
    color: tokens.colorNeutralForeground1,
    fontWeight: tokens.fontWeightSemibold,
  },
  main: { flexGrow: 1, overflow: 'auto', backgroundColor: tokens.colorNeutralBackground2 },
  user: { display: 'flex', alignItems: 'center', gap: '6px' },
});

function readCollapsed() {
  try {
    return localStorage.getItem(KEY) === '1';
  } catch {
    return false;
  }
}

export function Shell({ user, version, page, admin, onSignOut, children }) {
  const s = useShellStyles();
  const { dark, setDark } = useTheme();
  const [collapsed, setCollapsed] = useState(readCollapsed);
  const toggle = () => {
    const next = !collapsed;
    setCollapsed(next);
    try {
      localStorage.setItem(KEY, next ? '1' : '0');
    } catch {
      // remembered for this page only
    }
  };
  const pages = [
    ['overview', 'Overview', overviewIcon],
    ['vhosts', 'Virtual hosts', vhostIcon],
    ['topics', 'Topics', topicIcon],
    ['subscriptions', 'Subscriptions', subIcon],
    ...(admin ? [['users', 'Users', usersIcon]] : []),
    ['settings', 'Settings', settingsIcon],
  ];
  return (
    <div className={s.root}>
      <header className={s.header}>
        <Tooltip content={collapsed ? 'Expand navigation' : 'Collapse navigation'} relationship="label">
          <Button
            appearance="subtle"
            icon={<Icon icon={collapsed ? expandIcon : collapseIcon} />}
            onClick={toggle}
            aria-expanded={!collapsed}
            aria-controls="murl-nav"
          />
        </Tooltip>
        <div className={s.brand}>
          <Text weight="semibold" size={400}>
            RAVO Murl
          </Text>
          <Text size={200}>{version}</Text>
        </div>
        <div className={s.grow} />
        <div className={s.user} aria-label="Signed in user">
          <Text>{user.username}</Text>
          <Badge appearance="tint" color={admin ? 'brand' : 'informative'}>
            {user.role}
          </Badge>
        </div>
        <Switch
          checked={dark}
          onChange={(_, d) => setDark(d.checked)}
          aria-label="Dark theme"
          label={<Icon icon={moonIcon} aria-hidden />}
          labelPosition="before"
        />
        <Button appearance="subtle" icon={<Icon icon={signOutIcon} />} onClick={onSignOut}>
          Sign out
        </Button>
      </header>
      <div className={s.body}>
        <nav id="murl-nav" aria-label="Pages" className={mergeClasses(s.nav, collapsed && s.navCollapsed)}>
          {pages.map(([id, label, icon]) => {
            const link = (
              <a
                key={id}
                href={`#/${id}`}
                className={mergeClasses(s.link, page === id && s.current)}
                aria-current={page === id ? 'page' : undefined}
                aria-label={collapsed ? label : undefined}
              >
                <Icon icon={icon} width={20} height={20} aria-hidden style={{ flexShrink: 0 }} />
                {!collapsed && <span>{label}</span>}
              </a>
            );
            return collapsed ? (
              <Tooltip key={id} content={label} relationship="description" positioning="after">
                {link}
              </Tooltip>
            ) : (
              link
            );
          })}
        </nav>
        <main className={s.main}>{children}</main>
      </div>
    </div>
  );
}
