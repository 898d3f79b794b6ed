import { describe, expect, it } from "vitest";
import { Cadence, FormatBytes, HealthSeriesOf, SpanText, kDefaultCadenceMs, kMetrics } from "./health";
import type { HealthSample } from "../state/types";

const kT0 = 1_767_000_000_000;

function Sample(atS: number, fields: Partial<HealthSample> = {}): HealthSample {
  return { at: kT0 + atS * 1000, cpuPct: 1, residentBytes: 2 ** 30, players: 0, tps: null, mspt: null, ...fields };
}

describe("health series", () => {
  it("has no points, no last values and the default cadence for an empty history", () => {
    const s = HealthSeriesOf([]);
    expect(s.x).toEqual([]);
    for (const m of kMetrics) {
      expect(s.values[m.key]).toEqual([]);
      expect(s.last[m.key]).toBeNull();
    }
    expect(s.lastAt).toBeNull();
    expect(s.spanMs).toBe(0);
    expect(s.cadenceMs).toBe(kDefaultCadenceMs);
  });

  it("puts every sample on the time axis in seconds and takes the newest as the last value", () => {
    const s = HealthSeriesOf([
      Sample(0, { cpuPct: 3.5, residentBytes: 100, players: 2, tps: 19.5, mspt: 12 }),
      Sample(10, { cpuPct: 4.25, residentBytes: 200, players: 0, tps: 20, mspt: 8.5 }),
    ]);
    expect(s.x).toEqual([kT0 / 1000, kT0 / 1000 + 10]);
    expect(s.values).toEqual({ cpu: [3.5, 4.25], memory: [100, 200], players: [2, 0], tps: [19.5, 20], mspt: [12, 8.5] });
    expect(s.last).toEqual({ cpu: 4.25, memory: 200, players: 0, tps: 20, mspt: 8.5 });
    expect(s.lastAt).toBe(kT0 + 10_000);
    expect(s.spanMs).toBe(10_000);
    expect(s.cadenceMs).toBe(10_000);
  });

  it("joins across a sample without a figure and keeps the newest figure there is", () => {
    const s = HealthSeriesOf([Sample(0, { players: 3, tps: 18 }), Sample(10, { players: null, tps: null }), Sample(20, { players: null })]);
    expect(s.values.players).toEqual([3, undefined, undefined]);
    expect(s.values.tps).toEqual([18, undefined, undefined]);
    expect(s.last.players).toBe(3);
    expect(s.last.tps).toBe(18);
  });

  it("says nothing was reported when every sample lacks a figure", () => {
    const s = HealthSeriesOf([Sample(0), Sample(10), Sample(20)]);
    expect(s.last.tps).toBeNull();
    expect(s.last.mspt).toBeNull();
    expect(s.values.tps.every((v) => v === undefined)).toBe(true);
  });

  it("breaks the line where samples are missing, one cadence after the last sample before the gap", () => {
    const s = HealthSeriesOf([Sample(0), Sample(10), Sample(20), Sample(300, { cpuPct: 9 }), Sample(310)]);
    expect(s.cadenceMs).toBe(10_000);
    expect(s.x).toEqual([0, 10, 20, 30, 300, 310].map((t) => kT0 / 1000 + t));
    for (const m of kMetrics) expect(s.values[m.key][3]).toBeNull();
    expect(s.values.cpu).toEqual([1, 1, 1, null, 9, 1]);
    expect(s.spanMs).toBe(310_000);
  });

  it("does not break the line for a sample a little late", () => {
    const s = HealthSeriesOf([Sample(0), Sample(10), Sample(29), Sample(39)]);
    expect(s.x).toHaveLength(4);
    expect(s.values.cpu).not.toContain(null);
  });

  it("takes the usual step as the cadence, whatever the gaps", () => {
    const table: [number[], number][] = [
      [[], kDefaultCadenceMs],
      [[0], kDefaultCadenceMs],
      [[0, 0.5, 1, 1.5, 400, 400.5], 500],
      [[0, 10, 20, 3600, 3610, 3620, 7200], 10_000],
    ];
    for (const [times, cadence] of table) expect(Cadence(times.map((t) => Sample(t)))).toBe(cadence);
  });
});

describe("health figures", () => {
  it("writes memory in MB below a gigabyte and in GB above", () => {
    const table: [number, string][] = [
      [0, "0 MB"],
      [300 * 2 ** 20 + 1, "300 MB"],
      [1023.4 * 2 ** 20, "1023 MB"],
      [2 ** 30, "1.0 GB"],
      [2.26 * 2 ** 30, "2.3 GB"],
    ];
    for (const [bytes, text] of table) expect(FormatBytes(bytes)).toBe(text);
  });

  it("writes each metric with its unit", () => {
    const format = Object.fromEntries(kMetrics.map((m) => [m.key, m.format]));
    expect(format.cpu!(12.34)).toBe("12.3 %");
    expect(format.players!(3)).toBe("3");
    expect(format.tps!(20)).toBe("20.0");
    expect(format.mspt!(4.06)).toBe("4.1 ms");
  });

  it("writes a time span in seconds, minutes or hours", () => {
    const table: [number, string][] = [
      [0, "0 s"],
      [45_000, "45 s"],
      [12 * 60_000, "12 min"],
      [3 * 3_600_000, "3 h"],
      [3 * 3_600_000 + 20 * 60_000, "3 h 20 min"],
    ];
    for (const [ms, text] of table) expect(SpanText(ms)).toBe(text);
  });
});
