// Picking a game, and its configuration sheet.
import { useMemo, useState } from "react";
import type { Client } from "../state/client";
import type { GameInfo, InstallRequest } from "../state/types";
import { GameArt } from "../components/Bits";
import { Dialog } from "../components/Dialog";
import { EmptyState, ErrorState, LoadingState, useLoad } from "../components/States";
import { CheckIcon, SearchIcon } from "../components/Icons";

export function MatchesQuery(game: GameInfo, query: string): boolean {
  if (query === "") return true;
  return (game.name + " " + game.keywords).toLowerCase().includes(query.toLowerCase());
}

// What the sheet holds for a game: kept when the person comes back to it
// (after a failed install, say).
export interface SheetDraft {
  worldName: string;
  version: string;
  maxPlayers: string;
}

export function PickerScreen({
  client,
  sheet,
  draft,
  onOpenSheet,
  onCloseSheet,
  onInstall,
  toast,
}: {
  client: Client;
  sheet: GameInfo | null;
  draft: InstallRequest | null;
  onOpenSheet: (game: GameInfo) => void;
  onCloseSheet: () => void;
  onInstall: (game: GameInfo, request: InstallRequest) => void;
  toast: (text: string) => void;
}) {
  const [games, retryGames] = useLoad(async () => (await client.listGames()) ?? [], [client]);
  const [hardware, retryHardware] = useLoad(() => client.getHardware(), [client]);
  const [query, setQuery] = useState("");

  const shown = useMemo(
    () => (games.kind === "ready" ? games.value.filter((g) => MatchesQuery(g, query)) : []),
    [games, query],
  );

  let grid;
  if (games.kind === "loading") grid = <LoadingState text="Loading games…" testId="games-loading" />;
  else if (games.kind === "error")
    grid = <ErrorState text="Could not load the games." detail={games.error} onRetry={retryGames} testId="games-error" />;
  else if (games.value.length === 0) grid = <EmptyState text="No games are available on this agent." testId="games-empty" />;
  else if (shown.length === 0) grid = <EmptyState text={`No games match “${query}”.`} testId="games-empty" />;
  else
    grid = (
      <div className="game-grid">
        {shown.map((g) => (
          <button type="button" key={g.id} className="game-card" data-testid="game-card" onClick={() => onOpenSheet(g)}>
            <GameArt game={g} size={56} />
            <div className="game-name">{g.name}</div>
            <div className="chips">
              <span className="chip">{`${g.ramGb} GB RAM`}</span>
              <span className="chip ready">ready</span>
            </div>
          </button>
        ))}
      </div>
    );

  return (
    <div className="picker-screen">
      <header className="screen-head">
        <h1>Pick a game</h1>
        <p className="sub">We set the ports, settings, and restart schedule. You pick the world name.</p>
      </header>
      <div className={`hw-banner${hardware.kind === "error" ? " failed" : ""}`} data-testid="hardware">
        <CheckIcon />
        {hardware.kind === "error" ? (
          <>
            <span>Could not check your PC.</span>
            <button type="button" className="btn small" onClick={retryHardware}>
              Try again
            </button>
          </>
        ) : (
          <span>{hardware.kind === "ready" ? hardware.value.summary : "Checking your PC…"}</span>
        )}
      </div>
      <label className="search">
        <SearchIcon />
        <input
          type="search"
          aria-label="Search games"
          placeholder="Search 25+ games"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </label>
      {grid}
      {sheet ? (
        <ConfigSheet
          game={sheet}
          draft={draft && draft.gameId === sheet.id ? draft : null}
          client={client}
          toast={toast}
          onClose={onCloseSheet}
          onInstall={onInstall}
        />
      ) : null}
    </div>
  );
}

export function EffectiveMaxPlayers(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n !== 0 ? n : 10;
}

// The players an install may ask for: 1 to the recipe's limit, else 1 to 1000.
export function MaxPlayersRange(game: Pick<GameInfo, "maxPlayers">): { min: number; max: number } {
  const max = game.maxPlayers !== undefined && game.maxPlayers > 0 ? game.maxPlayers : 1000;
  return { min: 1, max };
}

// The message for a Max players entry, or "" when it will do. An empty entry
// counts as 10; anything else must be a whole number in the range.
export function MaxPlayersProblem(text: string, range: { min: number; max: number }): string {
  const t = text.trim();
  if (t === "") return "";
  const n = Number(t);
  if (!/^-?\d+$/.test(t) || !Number.isInteger(n) || n < range.min || n > range.max) {
    return `Max players must be a whole number from ${range.min} to ${range.max}.`;
  }
  return "";
}

function ConfigSheet({
  game,
  draft,
  client,
  toast,
  onClose,
  onInstall,
}: {
  game: GameInfo;
  draft: InstallRequest | null;
  client: Client;
  toast: (text: string) => void;
  onClose: () => void;
  onInstall: (game: GameInfo, request: InstallRequest) => void;
}) {
  const versions = game.versions ?? [];
  const [worldName, setWorldName] = useState(draft?.worldName ?? "Frostpeak");
  const [version, setVersion] = useState(draft?.version ?? versions[0]?.value ?? "latest");
  const [maxPlayers, setMaxPlayers] = useState(draft ? String(draft.maxPlayers) : "10");
  const [eula, setEula] = useState(false);
  const range = MaxPlayersRange(game);
  const playersProblem = MaxPlayersProblem(maxPlayers, range);
  const blocked = (game.requiresEula && !eula) || playersProblem !== "";

  const openEula = () => {
    client.openConsentPage(game.id).then(
      () => toast("Opened the Minecraft EULA in your browser."),
      (err: unknown) => toast(`Could not open the EULA: ${err instanceof Error ? err.message : String(err)}`),
    );
  };

  return (
    <Dialog label={game.name} onClose={onClose} backdropTestId="sheet-backdrop">
      <div className="sheet-head">
        <GameArt game={game} size={52} />
        <div>
          <div className="sheet-title">{game.name}</div>
          <div className="sub">{`dedicated server · ${game.ramGb} GB RAM min`}</div>
        </div>
      </div>
      <label className="field">
        <span className="label">World name</span>
        <input type="text" data-autofocus value={worldName} onChange={(e) => setWorldName(e.target.value)} />
        <span className="hint">Shown to your friends in the server list.</span>
      </label>
      <label className="field">
        <span className="label">Version</span>
        <select value={version} onChange={(e) => setVersion(e.target.value)}>
          {versions.map((v) => (
            <option key={v.value} value={v.value}>
              {v.label}
            </option>
          ))}
        </select>
      </label>
      <label className="field">
        <span className="label">Max players</span>
        <input
          type="number"
          min={range.min}
          max={range.max}
          value={maxPlayers}
          aria-invalid={playersProblem !== ""}
          aria-describedby="max-players-problem"
          onChange={(e) => setMaxPlayers(e.target.value)}
        />
        <span className="hint problem" id="max-players-problem" role={playersProblem ? "alert" : undefined}>
          {playersProblem}
        </span>
      </label>
      {game.requiresEula ? (
        <div className="eula">
          <input id="eula-box" type="checkbox" checked={eula} onChange={(e) => setEula(e.target.checked)} />
          <label htmlFor="eula-box">
            I have read and accept the{" "}
            <button type="button" className="link-button" onClick={openEula}>
              Minecraft EULA
            </button>
            . We fetch the server from Mojang, never our own copy.
          </label>
        </div>
      ) : null}
      <div className="sheet-actions">
        <button type="button" className="btn ghost" onClick={onClose}>
          Back to games
        </button>
        <button
          type="button"
          className="btn primary"
          disabled={blocked}
          onClick={() =>
            onInstall(game, {
              gameId: game.id,
              worldName,
              version,
              maxPlayers: EffectiveMaxPlayers(maxPlayers),
              eulaAccepted: eula,
            })
          }
        >
          Install server
        </button>
      </div>
    </Dialog>
  );
}
