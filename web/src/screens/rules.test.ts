import { describe, expect, it } from "vitest";
import { WhyNot, type ServerAction } from "./ServerMenu";
import { MaxPlayersProblem, MaxPlayersRange } from "./PickerScreen";
import { PlayersFigure } from "./ServerScreen";
import { IsFailure, VersionLabel } from "./InstallScreen";
import { RelayLine } from "../components/Frame";
import type { AgentSettings, GameInfo } from "../state/types";

describe("server actions", () => {
  it("allows each action only where it makes sense, with a reason otherwise", () => {
    const actions: ServerAction[] = ["start", "stop", "restart", "backup", "restore"];
    const table: Record<string, boolean[]> = {
      //            start  stop   restart backup restore
      stopped: [true, false, false, true, true],
      crashed: [true, false, false, true, true],
      crashlooping: [true, false, false, true, true],
      starting: [false, true, true, true, false],
      online: [false, true, true, true, false],
      stopping: [false, false, false, false, false],
    };
    for (const [state, allowed] of Object.entries(table)) {
      actions.forEach((a, i) => {
        const why = WhyNot(a, state, false);
        expect(why === "", `${a} while ${state}: ${why}`).toBe(allowed[i]);
      });
    }
    expect(WhyNot("restore", "online", false)).toBe("Stop the server first: restoring a live world would corrupt it.");
    expect(WhyNot("backup", "online", true)).toBe("A backup is already running.");
    expect(WhyNot("restore", "stopped", true)).not.toBe("");
  });
});

describe("max players", () => {
  it("is bounded by the recipe's limit, else 1 to 1000, and says so", () => {
    const withLimit = MaxPlayersRange({ maxPlayers: 100 });
    expect(withLimit).toEqual({ min: 1, max: 100 });
    expect(MaxPlayersRange({})).toEqual({ min: 1, max: 1000 });
    for (const ok of ["", "1", "10", "100", " 42 "]) expect(MaxPlayersProblem(ok, withLimit), ok).toBe("");
    for (const bad of ["0", "-3", "101", "1e3", "2.5", "ten", "99999999999"]) {
      expect(MaxPlayersProblem(bad, withLimit), bad).toBe("Max players must be a whole number from 1 to 100.");
    }
  });
});

describe("figures", () => {
  it("counts players by the polled count", () => {
    const s = { players: [], maxPlayers: 10 };
    expect(PlayersFigure({ ...s, playerCount: 3, state: "online" })).toBe("3 / 10");
    expect(PlayersFigure({ ...s, playerCount: -1, state: "online" })).toBe("– / 10");
    expect(PlayersFigure({ ...s, playerCount: -1, state: "stopped" })).toBe("0 / 10");
  });

  it("shows the relay's state and a latency only when one was measured", () => {
    const base = { relayRegion: "usc1", relayPingMs: 0 } as AgentSettings;
    expect(RelayLine("usc1", null)).toBe("relay usc1");
    expect(RelayLine("usc1", { ...base, relayState: "running" })).toBe("relay usc1 · running");
    expect(RelayLine("usc1", { ...base, relayState: "off" })).toBe("relay usc1 · off until linked");
    expect(RelayLine("usc1", { ...base, relayState: "running", relayPingMs: 23 })).toBe("relay usc1 · running · 23 ms");
  });

  it("names the version by its label and knows a failed install", () => {
    const game = { name: "Minecraft: Paper", versions: [{ value: "latest_release", label: "Latest release" }] } as GameInfo;
    expect(VersionLabel(game, "latest_release")).toBe("Minecraft: Paper · Latest release");
    expect(VersionLabel(game, "latest")).toBe("Minecraft: Paper");
    expect(VersionLabel(game, "1.21.4")).toBe("Minecraft: Paper 1.21.4");
    expect(IsFailure({ pct: 0, phase: "installing", line: { time: "", kind: "warn", text: "install failed: x" } })).toBe(true);
    expect(IsFailure({ pct: 8, phase: "installing", line: { time: "", kind: "warn", text: "a warning" } })).toBe(false);
    expect(IsFailure({ pct: 0, phase: "installing" })).toBe(false);
  });
});
