// The watch's health history turned into chart series and the figures shown
// beside them.
import type { HealthSample } from "../state/types";

export type MetricKey = "cpu" | "memory" | "players" | "tps" | "mspt";

export interface Metric {
  key: MetricKey;
  label: string;
  // The value axis reaches at least this far, so a flat line near zero does
  // not fill the chart.
  floor: number;
  read: (s: HealthSample) => number | null;
  format: (value: number) => string;
}

function Fixed1(n: number): string {
  return (Math.round(n * 10) / 10).toFixed(1);
}

// Bytes in MB below a gigabyte, else in GB with one decimal (1 GB = 2^30).
export function FormatBytes(bytes: number): string {
  const mb = bytes / 2 ** 20;
  if (mb < 1024) return `${Math.round(mb)} MB`;
  return `${Fixed1(mb / 1024)} GB`;
}

export const kMetrics: readonly Metric[] = [
  { key: "cpu", label: "CPU", floor: 5, read: (s) => s.cpuPct, format: (v) => `${Fixed1(v)} %` },
  { key: "memory", label: "Memory", floor: 2 ** 20, read: (s) => s.residentBytes, format: FormatBytes },
  { key: "players", label: "Players", floor: 4, read: (s) => s.players, format: (v) => String(Math.round(v)) },
  { key: "tps", label: "Ticks per second", floor: 20, read: (s) => s.tps, format: (v) => Fixed1(v) },
  { key: "mspt", label: "ms per tick", floor: 50, read: (s) => s.mspt, format: (v) => `${Fixed1(v)} ms` },
];

// The watch's own cadence, used until a history shows another.
export const kDefaultCadenceMs = 10_000;

// A chart value: a number; undefined where a sample lacks the figure (the
// line joins across it); null where no sample was taken at all (the line
// breaks: the server was not running, or the agent was down).
export type Point = number | null | undefined;

export interface HealthSeries {
  // Seconds since the epoch, one per point.
  x: number[];
  values: Record<MetricKey, Point[]>;
  // The newest value of each metric, or null when the history has none.
  last: Record<MetricKey, number | null>;
  // When the newest sample was taken (milliseconds), or null when empty.
  lastAt: number | null;
  // From the first sample to the newest, in milliseconds.
  spanMs: number;
  // The time between samples while the server runs.
  cadenceMs: number;
}

function Median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid]! : (sorted[mid - 1]! + sorted[mid]!) / 2;
}

// The usual time between two samples: the median step, so that the gaps of a
// stopped server do not count.
export function Cadence(samples: readonly HealthSample[]): number {
  const steps: number[] = [];
  for (let i = 1; i < samples.length; i++) {
    const step = samples[i]!.at - samples[i - 1]!.at;
    if (step > 0) steps.push(step);
  }
  return steps.length ? Median(steps) : kDefaultCadenceMs;
}

function Record0<T>(make: () => T): Record<MetricKey, T> {
  return { cpu: make(), memory: make(), players: make(), tps: make(), mspt: make() };
}

// A step longer than twice the cadence means samples were missed: a point
// of nulls is put between, one cadence after the earlier sample.
export function HealthSeriesOf(samples: readonly HealthSample[]): HealthSeries {
  const cadenceMs = Cadence(samples);
  const x: number[] = [];
  const values = Record0<Point[]>(() => []);
  const last = Record0<number | null>(() => null);
  samples.forEach((s, i) => {
    if (i > 0 && s.at - samples[i - 1]!.at > 2 * cadenceMs) {
      x.push((samples[i - 1]!.at + cadenceMs) / 1000);
      for (const m of kMetrics) values[m.key].push(null);
    }
    x.push(s.at / 1000);
    for (const m of kMetrics) {
      const v = m.read(s);
      const known = typeof v === "number" && Number.isFinite(v);
      values[m.key].push(known ? v : undefined);
      if (known) last[m.key] = v;
    }
  });
  const first = samples[0];
  const newest = samples[samples.length - 1];
  return {
    x,
    values,
    last,
    lastAt: newest ? newest.at : null,
    spanMs: first && newest ? newest.at - first.at : 0,
    cadenceMs,
  };
}

// "45 s", "12 min", "3 h 20 min".
export function SpanText(ms: number): string {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s`;
  const min = Math.round(s / 60);
  if (min < 60) return `${min} min`;
  const h = Math.floor(min / 60);
  const rest = min % 60;
  return rest ? `${h} h ${rest} min` : `${h} h`;
}
