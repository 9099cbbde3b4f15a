import { Text, makeStyles, tokens } from '@fluentui/react-components';

const W = 560;
const H = 180;
const PAD = { l: 48, r: 8, t: 8, b: 20 };

const useChartStyles = makeStyles({
  wrap: { display: 'flex', flexDirection: 'column', gap: '8px', minWidth: 0 },
  head: { display: 'flex', alignItems: 'baseline', gap: '8px' },
  sub: { color: tokens.colorNeutralForeground3 },
  svg: { width: '100%', height: `${H}px`, display: 'block' },
  legend: { display: 'flex', flexWrap: 'wrap', gap: '4px 16px', minHeight: '20px' },
  key: { display: 'inline-flex', alignItems: 'center', gap: '6px', fontVariantNumeric: 'tabular-nums' },
  swatch: { width: '14px', height: '0', borderTopWidth: '2px', borderTopStyle: 'solid' },
  waiting: {
    height: `${H}px`,
    display: 'grid',
    placeItems: 'center',
    color: tokens.colorNeutralForeground3,
    border: `1px dashed ${tokens.colorNeutralStroke2}`,
    borderRadius: tokens.borderRadiusMedium,
  },
});

// The smallest "nice" upper bound (1, 2 or 5 times a power of ten) at or above v.
function niceMax(v) {
  if (!(v > 0)) return 1;
  const p = 10 ** Math.floor(Math.log10(v));
  for (const m of [1, 2, 5, 10]) if (m * p >= v) return m * p;
  return 10 * p;
}

// A line chart of a few series over the same samples. Its height is fixed, so live updates
// never move the page.
export function LineChart({ title, subtitle, series, format, label }) {
  const s = useChartStyles();
  const n = series[0]?.values.length ?? 0;
  const max = niceMax(Math.max(0, ...series.flatMap((x) => x.values)));
  const x = (i) => PAD.l + (n <= 1 ? 0 : (i * (W - PAD.l - PAD.r)) / (n - 1));
  const y = (v) => PAD.t + (H - PAD.t - PAD.b) * (1 - v / max);
  return (
    <figure className={s.wrap} style={{ margin: 0 }} aria-label={title}>
      <div className={s.head}>
        <Text weight="semibold">{title}</Text>
        <Text size={200} className={s.sub}>
          {subtitle}
        </Text>
      </div>
      {n < 2 ? (
        <div className={s.waiting} role="status">
          waiting for samples…
        </div>
      ) : (
        <svg className={s.svg} viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" role="img" aria-label={label}>
          {[0, 0.5, 1].map((f) => (
            <g key={f}>
              <line
                x1={PAD.l}
                x2={W - PAD.r}
                y1={y(max * f)}
                y2={y(max * f)}
                stroke={tokens.colorNeutralStroke2}
                strokeWidth="1"
                vectorEffect="non-scaling-stroke"
              />
              <text x={PAD.l - 6} y={y(max * f) + 4} textAnchor="end" fontSize="11" fill={tokens.colorNeutralForeground3}>
                {format(max * f)}
              </text>
            </g>
          ))}
          {series.map((ser) => (
            <polyline
              key={ser.name}
              data-series={ser.name}
              fill="none"
              stroke={ser.color}
              strokeWidth="2"
              strokeDasharray={ser.dashed ? '6 4' : undefined}
              vectorEffect="non-scaling-stroke"
              points={ser.values.map((v, i) => `${x(i).toFixed(1)},${y(v).toFixed(1)}`).join(' ')}
            />
          ))}
        </svg>
      )}
      <div className={s.legend}>
        {series.map((ser) => (
          <span key={ser.name} className={s.key}>
            <span
              className={s.swatch}
              style={{ borderTopColor: ser.color, borderTopStyle: ser.dashed ? 'dashed' : 'solid' }}
            />
            <Text size={200}>
              {ser.name} <span data-testid={`value-${ser.name}`}>{format(ser.values.at(-1) ?? 0)}</span>
            </Text>
          </span>
        ))}
      </div>
    </figure>
  );
}
