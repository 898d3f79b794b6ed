// The mounted server's health over time: one small chart per metric (uPlot
// on a canvas), its newest value beside it as text.
import { useEffect, useRef, useState } from "react";
import uPlot from "uplot";
import "uplot/dist/uPlot.min.css";
import type { Client } from "../state/client";
import type { HealthSample } from "../state/types";
import { Cadence, HealthSeriesOf, SpanText, kDefaultCadenceMs, kMetrics } from "../lib/health";
import type { HealthSeries, Metric, MetricKey } from "../lib/health";
import { ClockText } from "../state/client/host";

const kChartHeight = 48;
// The page asks again once per cadence of the samples, within these bounds.
const kMinRefreshMs = 250;
const kMaxRefreshMs = 60_000;

const kColors: Record<MetricKey, string> = {
  cpu: "#4f7cff",
  memory: "#a78bfa",
  players: "#22c55e",
  tps: "#f59e0b",
  mspt: "#f472b6",
};

function Sparkline({ series, metric, label }: { series: HealthSeries; metric: Metric; label: string }) {
  const boxRef = useRef<HTMLDivElement>(null);
  const plotRef = useRef<uPlot | null>(null);
  const data: uPlot.AlignedData = [series.x, series.values[metric.key] as (number | null | undefined)[]];

  useEffect(() => {
    const box = boxRef.current;
    if (!box) return;
    const color = kColors[metric.key];
    const plot = new uPlot(
      {
        width: Math.max(box.clientWidth, 1),
        height: kChartHeight,
        pxAlign: false,
        cursor: { show: false },
        legend: { show: false },
        scales: {
          x: { time: true },
          y: { range: (_u, _min, max) => [0, Math.max(max * 1.15, metric.floor)] },
        },
        axes: [{ show: false }, { show: false }],
        series: [{}, { stroke: color, fill: `${color}26`, width: 1.5, points: { show: false } }],
      },
      data,
      box,
    );
    plotRef.current = plot;
    const resize = new ResizeObserver(() => plot.setSize({ width: Math.max(box.clientWidth, 1), height: kChartHeight }));
    resize.observe(box);
    return () => {
      resize.disconnect();
      plot.destroy();
      plotRef.current = null;
    };
    // The plot is made once per metric; new data goes through setData below.
  }, [metric]);

  useEffect(() => {
    plotRef.current?.setData(data);
  });

  return <div className="health-chart" ref={boxRef} role="img" aria-label={label} />;
}

function ChartCard({ series, metric }: { series: HealthSeries; metric: Metric }) {
  const last = series.last[metric.key];
  const lastText = last === null ? "not known" : metric.format(last);
  const known = series.values[metric.key].filter((v): v is number => typeof v === "number");
  const summary = `${metric.label} over the last ${SpanText(series.spanMs)}: from ${metric.format(Math.min(...known))} to ${metric.format(Math.max(...known))}, now ${lastText}`;
  return (
    <figure className="health-card" data-testid={`health-${metric.key}`}>
      <figcaption>
        <span className="health-label">{metric.label}</span>
        <span className="health-value" data-testid={`health-${metric.key}-value`}>
          {lastText}
        </span>
      </figcaption>
      {known.length ? (
        <Sparkline series={series} metric={metric} label={summary} />
      ) : (
        <p className="health-card-note">The server has not given this figure.</p>
      )}
    </figure>
  );
}

// Asks for the history now and at every change of the server's state, then
// once per cadence while the server runs and the page is visible; a hidden
// page asks again when it shows.
function useHealthHistory(client: Client, state: string) {
  const running = state === "online" || state === "starting";
  const [samples, setSamples] = useState<HealthSample[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const cadenceRef = useRef(kDefaultCadenceMs);

  useEffect(() => {
    let live = true;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const schedule = () => {
      if (!live || !running || document.hidden) return;
      const delay = Math.min(Math.max(cadenceRef.current, kMinRefreshMs), kMaxRefreshMs);
      timer = setTimeout(load, delay);
    };
    const load = () => {
      clearTimeout(timer);
      client.getHealthHistory().then(
        (history) => {
          if (!live) return;
          cadenceRef.current = Cadence(history.slice(-16));
          setSamples(history);
          setError(null);
          schedule();
        },
        (err: unknown) => {
          if (!live) return;
          setError(err instanceof Error ? err.message : String(err));
          schedule();
        },
      );
    };
    const onVisible = () => {
      if (!document.hidden) load();
      else clearTimeout(timer);
    };
    load();
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      live = false;
      clearTimeout(timer);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [client, state]);

  return { samples, error };
}

export function HealthCharts({ client, state }: { client: Client; state: string }) {
  const { samples, error } = useHealthHistory(client, state);
  const series = samples ? HealthSeriesOf(samples) : null;

  let body;
  if (series === null) {
    body = <p className="health-note">{error ? `Could not load the health history: ${error}` : "Loading the health history…"}</p>;
  } else if (series.lastAt === null) {
    body = <p className="health-note">No samples yet: the agent records the server’s health while it runs.</p>;
  } else {
    const ticks = series.last.tps !== null || series.last.mspt !== null;
    const shown = kMetrics.filter((m) => ticks || (m.key !== "tps" && m.key !== "mspt"));
    body = (
      <>
        <div className="health-grid">
          {shown.map((m) => (
            <ChartCard key={m.key} series={series} metric={m} />
          ))}
        </div>
        {ticks ? null : (
          <p className="health-note" data-testid="health-ticks-none">
            Ticks per second and ms per tick: not reported by this server.
          </p>
        )}
        {error ? <p className="health-note problem">{`Could not refresh the health history: ${error}`}</p> : null}
      </>
    );
  }

  return (
    <section className="health" aria-labelledby="health-title" data-testid="health">
      <div className="health-head">
        <h2 id="health-title">Health</h2>
        {series && series.lastAt !== null ? (
          <span className="health-when">
            {`last ${SpanText(series.spanMs)} · sampled `}
            <time dateTime={new Date(series.lastAt).toISOString()} data-testid="health-at">
              {ClockText(new Date(series.lastAt))}
            </time>
          </span>
        ) : null}
      </div>
      {body}
    </section>
  );
}
