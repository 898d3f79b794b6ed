// The mounted server: header, connect address, stats, health history,
// console and players.
import { useEffect, useRef, useState } from "react";
import type { Client, LoadStatus } from "../state/client";
import type { ConsoleLine, ServerSnapshot } from "../state/types";
import { AppendCapped } from "../lib/console";
import { CopyText } from "../lib/clipboard";
import { GameArt, Meter, StatusPill } from "../components/Bits";
import { HealthCharts } from "../components/HealthCharts";
import { EmptyState, ErrorState, LoadingState } from "../components/States";
import { PlayIcon, StopIcon } from "../components/Icons";
import { ServerMenu } from "./ServerMenu";

function ActionButton({ client, state }: { client: Client; state: string }) {
  const log = (what: string) => (err: unknown) => console.warn(`${what}: ${err instanceof Error ? err.message : String(err)}`);
  if (state === "online") {
    return (
      <button type="button" className="btn danger" onClick={() => client.stopServer().catch(log("stop server"))}>
        <StopIcon /> Stop
      </button>
    );
  }
  if (state === "stopped" || state === "crashed") {
    return (
      <button type="button" className="btn primary" onClick={() => client.startServer().catch(log("start server"))}>
        <PlayIcon /> Start
      </button>
    );
  }
  return null;
}

// The Players card: the polled count when known; 0 for a server that is not
// running; "–" while a running server has not been asked yet.
export function PlayersFigure(s: Pick<ServerSnapshot, "playerCount" | "players" | "maxPlayers" | "state">): string {
  let count: string;
  if (s.playerCount >= 0) count = String(s.playerCount);
  else if (s.state === "online" || s.state === "starting") count = "–";
  else count = "0";
  return `${count} / ${s.maxPlayers}`;
}

type Tab = "console" | "players";
const kTabs: { id: Tab; label: string }[] = [
  { id: "console", label: "Console" },
  { id: "players", label: "Players" },
];

export function ServerScreen({
  client,
  toast,
  onPick,
}: {
  client: Client;
  toast: (text: string) => void;
  onPick: () => void;
}) {
  const [snapshot, setSnapshot] = useState<ServerSnapshot | null>(null);
  const [serverLoad, setServerLoad] = useState<LoadStatus | null>(null);
  const [lines, setLines] = useState<ConsoleLine[]>([]);
  const [consoleLoad, setConsoleLoad] = useState<LoadStatus | null>(null);
  const [serverAttempt, setServerAttempt] = useState(0);
  const [consoleAttempt, setConsoleAttempt] = useState(0);
  const [tab, setTab] = useState<Tab>("console");
  const [input, setInput] = useState("");
  const viewRef = useRef<HTMLDivElement>(null);
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);

  useEffect(() => {
    setServerLoad(null);
    return client.subscribeServer(setSnapshot, setServerLoad);
  }, [client, serverAttempt]);

  useEffect(() => {
    setLines([]);
    setConsoleLoad(null);
    return client.subscribeConsole((line) => setLines((prev) => AppendCapped(prev, line)), setConsoleLoad);
  }, [client, consoleAttempt]);

  useEffect(() => {
    const view = viewRef.current;
    if (view) view.scrollTop = view.scrollHeight;
  }, [lines, tab]);

  if (snapshot === null) {
    if (serverLoad === null) return <LoadingState text="Loading your server…" testId="server-loading" />;
    if (!serverLoad.ok)
      return (
        <div className="server-screen empty">
          <ErrorState
            text="Could not reach the agent for your server."
            detail={serverLoad.error}
            onRetry={() => setServerAttempt((n) => n + 1)}
            testId="server-error"
          />
        </div>
      );
    return (
      <div className="server-screen empty" data-testid="server-empty">
        <EmptyState text="Nothing is installed on this PC yet." testId="server-none">
          <button type="button" className="btn primary" onClick={onPick}>
            Pick a game
          </button>
        </EmptyState>
      </div>
    );
  }

  const players = snapshot.players ?? [];
  const copyAddress = () => {
    void CopyText(snapshot.address).then((ok) => toast(ok ? "Address copied: " + snapshot.address : "Could not copy the address."));
  };
  const submit = () => {
    const command = input.trim();
    if (command === "") return;
    client.sendCommand(command).catch((err: unknown) => toast(`Could not send the command: ${err instanceof Error ? err.message : String(err)}`));
    setInput("");
  };
  const onTabKey = (e: React.KeyboardEvent, i: number) => {
    let next = -1;
    if (e.key === "ArrowRight") next = (i + 1) % kTabs.length;
    else if (e.key === "ArrowLeft") next = (i - 1 + kTabs.length) % kTabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = kTabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    setTab(kTabs[next]!.id);
    tabRefs.current[next]?.focus();
  };

  let consoleBody;
  if (consoleLoad === null && lines.length === 0) consoleBody = <LoadingState text="Loading the console…" testId="console-loading" />;
  else if (consoleLoad && !consoleLoad.ok && lines.length === 0)
    consoleBody = (
      <ErrorState
        text="Could not load the console history."
        detail={consoleLoad.error}
        onRetry={() => setConsoleAttempt((n) => n + 1)}
        testId="console-error"
      />
    );
  else if (lines.length === 0) consoleBody = <EmptyState text={`No console output yet. Server is ${snapshot.state}.`} testId="console-empty" />;
  else
    consoleBody = lines.map((l, i) => (
      <div key={l.seq ?? `i${i}`} className={`console-line kind-${l.kind || "plain"}`}>
        <span className="time">{l.time}</span>
        <span className="text">{l.text}</span>
      </div>
    ));

  return (
    <div className="server-screen">
      <div className="server-head">
        <GameArt game={snapshot.game} size={56} />
        <div className="server-titles">
          <h1>{snapshot.worldName}</h1>
          <div className="sub">{`${snapshot.gameLabel} · self-host · this PC · auto-restart ${snapshot.autoRestart ? "on" : "off"}`}</div>
        </div>
        <StatusPill state={snapshot.state} />
        <ActionButton client={client} state={snapshot.state} />
        <ServerMenu client={client} state={snapshot.state} worldName={snapshot.worldName} toast={toast} />
      </div>
      <div className="address-row">
        <button type="button" className="address-chip" title="Copy connect address" onClick={copyAddress}>
          <span className="label">Share</span>
          <span className="address" data-testid="address">
            {snapshot.address}
          </span>
        </button>
        <button type="button" className="btn ghost small" onClick={copyAddress}>
          Copy
        </button>
      </div>
      <div className="stats">
        <div className="stat">
          <div className="stat-label">Players</div>
          <div className="stat-value" data-testid="players-figure">
            {PlayersFigure(snapshot)}
          </div>
        </div>
        <div className="stat">
          <div className="stat-label">CPU</div>
          <div className="stat-value" data-testid="cpu-figure">{`${snapshot.cpuPct} %`}</div>
          <Meter pct={snapshot.cpuPct} label="CPU" />
        </div>
        <div className="stat">
          <div className="stat-label">RAM</div>
          <div className="stat-value" data-testid="ram-figure">{`${snapshot.ramUsedGb} / ${snapshot.ramCapGb} GB`}</div>
          <Meter pct={snapshot.ramPct} label="RAM" />
        </div>
        <div className="stat">
          <div className="stat-label">Relay this month</div>
          <div className="stat-value">{`${snapshot.relayUsedGb} / ${snapshot.relayCapGb} GB free`}</div>
          <Meter pct={snapshot.relayPct} label="Relay this month" />
        </div>
      </div>
      <HealthCharts client={client} state={snapshot.state} />
      <div className="tabs" role="tablist" aria-label="Server views">
        {kTabs.map((t, i) => (
          <button
            key={t.id}
            ref={(el) => {
              tabRefs.current[i] = el;
            }}
            type="button"
            role="tab"
            id={`tab-${t.id}`}
            aria-selected={tab === t.id}
            aria-controls={`panel-${t.id}`}
            tabIndex={tab === t.id ? 0 : -1}
            className={tab === t.id ? "active" : ""}
            onClick={() => setTab(t.id)}
            onKeyDown={(e) => onTabKey(e, i)}
          >
            {t.label}
          </button>
        ))}
      </div>
      {tab === "console" ? (
        <div className="console" role="tabpanel" id="panel-console" aria-labelledby="tab-console">
          <div className="console-view" ref={viewRef} data-testid="console-view" tabIndex={0} aria-label="Console output">
            {consoleBody}
          </div>
          <form
            className="prompt"
            onSubmit={(e) => {
              e.preventDefault();
              submit();
            }}
          >
            <span className="caret" aria-hidden="true">
              &gt;
            </span>
            <input
              type="text"
              aria-label="Server command"
              placeholder="Type a server command (try: say hi)"
              value={input}
              onChange={(e) => setInput(e.target.value)}
            />
          </form>
        </div>
      ) : (
        <div className="players" data-testid="players" role="tabpanel" id="panel-players" aria-labelledby="tab-players">
          {players.length === 0 ? (
            <div className="empty-players">{`No one online. Server is ${snapshot.state}.`}</div>
          ) : (
            players.map((p) => (
              <div key={p.name} className="player-row">
                <span className="badge round" style={{ background: p.colors[0], color: p.colors[1] }}>
                  {p.name.slice(0, 2).toUpperCase()}
                </span>
                <span className="player-name">{p.name}</span>
                {p.pingMs > 0 ? <span className="chip">{`${p.pingMs} ms`}</span> : null}
              </div>
            ))
          )}
        </div>
      )}
    </div>
  );
}
