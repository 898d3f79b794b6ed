import { describe, expect, it } from "vitest";
import { AppendCapped, kConsoleViewLines } from "./console";
import type { ConsoleLine } from "../state/types";

describe("console view", () => {
  it("keeps the previous 60 lines and the new one", () => {
    let lines: ConsoleLine[] = [];
    for (let i = 1; i <= 100; i++) lines = AppendCapped(lines, { time: "", kind: "", text: String(i) });
    expect(kConsoleViewLines).toBe(61);
    expect(lines).toHaveLength(61);
    expect(lines[0]?.text).toBe("40");
    expect(lines[60]?.text).toBe("100");
  });

  it("keeps everything below the cap", () => {
    let lines: ConsoleLine[] = [];
    for (let i = 1; i <= 3; i++) lines = AppendCapped(lines, { time: "", kind: "", text: String(i) });
    expect(lines.map((l) => l.text)).toEqual(["1", "2", "3"]);
  });
});
