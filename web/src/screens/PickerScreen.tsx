// Picking a game, and its configuration sheet.
import { useEffect, useMemo, useState } from "react";
import type { Client } from "../state/client";
import type { GameInfo, HardwareInfo, InstallRequest } from "../state/types";
import { GameArt } from "../components/Bits";
import { CheckIcon, SearchIcon } from "../components/Icons";

export function MatchesQuery(game: GameInfo, query: string): boolean {
  if (query === "") return true;
  return (game.name + " " + game.keywords).toLowerCase().includes(query.toLowerCase());
}

export function PickerScreen({
  client,
  sheet,
  onOpenSheet,
  onCloseSheet,
  onInstall,
}: {
  client: Client;
  sheet: GameInfo | null;
  onOpenSheet: (game: GameInfo) => void;
  onCloseSheet: () => void;
  onInstall: (game: GameInfo, request: InstallRequest) => void;
}) {
  const [games, setGames] = useState<GameInfo[]>([]);
  const [hardware, setHardware] = useState<HardwareInfo | null>(null);
  const [query, setQuery] = useState("");

  useEffect(() => {
    let live = true;
    client.listGames().then(
      (g) => live && setGames(g ?? []),
      (err: unknown) => console.warn(`list games: ${String(err)}`),
    );
    client.getHardware().then(
      (h) => live && setHardware(h),
      (err: unknown) => console.warn(`get hardware: ${String(err)}`),
    );
    return () => {
      live = false;
    };
  }, [client]);

  const shown = useMemo(() => games.filter((g) => MatchesQuery(g, query)), [games, query]);

  return (
    <div className="picker-screen">
      <header className="screen-head">
        <h1>Pick a game</h1>
        <p className="sub">We set the ports, settings, and restart schedule. You pick the world name.</p>
      </header>
      <div className="hw-banner" data-testid="hardware">
        <CheckIcon />
        <span>{hardware ? hardware.summary : "Checking your PC…"}</span>
      </div>
      <label className="search">
        <SearchIcon />
        <input
          type="search"
          placeholder="Search 25+ games"
          value={query}
          onChange={(e) => setQuery(e.target.value)}
        />
      </label>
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
      {sheet ? <ConfigSheet game={sheet} onClose={onCloseSheet} onInstall={onInstall} /> : null}
    </div>
  );
}

export function EffectiveMaxPlayers(text: string): number {
  const n = Number.parseInt(text, 10);
  return Number.isFinite(n) && n !== 0 ? n : 10;
}

function ConfigSheet({
  game,
  onClose,
  onInstall,
}: {
  game: GameInfo;
  onClose: () => void;
  onInstall: (game: GameInfo, request: InstallRequest) => void;
}) {
  const versions = game.versions ?? [];
  const [worldName, setWorldName] = useState("Frostpeak");
  const [version, setVersion] = useState(versions[0]?.value ?? "latest");
  const [maxPlayers, setMaxPlayers] = useState("10");
  const [eula, setEula] = useState(false);
  const blocked = game.requiresEula && !eula;

  return (
    <div className="sheet-backdrop" data-testid="sheet-backdrop" onClick={onClose}>
      <div className="sheet" role="dialog" aria-label={game.name} onClick={(e) => e.stopPropagation()}>
        <div className="sheet-head">
          <GameArt game={game} size={52} />
          <div>
            <div className="sheet-title">{game.name}</div>
            <div className="sub">{`dedicated server · ${game.ramGb} GB RAM min`}</div>
          </div>
        </div>
        <label className="field">
          <span className="label">World name</span>
          <input type="text" value={worldName} onChange={(e) => setWorldName(e.target.value)} />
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
          <input type="number" min={2} max={32} value={maxPlayers} onChange={(e) => setMaxPlayers(e.target.value)} />
        </label>
        {game.requiresEula ? (
          <label className="eula">
            <input type="checkbox" checked={eula} onChange={(e) => setEula(e.target.checked)} />
            <span>
              I have read and accept the{" "}
              <a href="#" className="fake-link" onClick={(e) => e.preventDefault()}>
                Minecraft EULA
              </a>
              . We fetch the server from Mojang, never our own copy.
            </span>
          </label>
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
      </div>
    </div>
  );
}
