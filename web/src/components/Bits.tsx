// Small pieces shared by several screens.
import logoUrl from "../assets/logo.svg";
import type { GameInfo } from "../state/types";

const kPills: Record<string, { cls: string; label: string }> = {
  online: { cls: "online", label: "ONLINE" },
  starting: { cls: "working", label: "STARTING" },
  installing: { cls: "working", label: "INSTALLING" },
  stopping: { cls: "working", label: "STOPPING" },
  stopped: { cls: "stopped", label: "STOPPED" },
};

export function PillOf(state: string): { cls: string; label: string } {
  return kPills[state] ?? { cls: "neutral", label: state.toUpperCase() };
}

export function StatusPill({ state }: { state: string }) {
  const pill = PillOf(state);
  return (
    <span className={`pill ${pill.cls}`} data-testid="status-pill">
      <span className="dot" />
      {pill.label}
    </span>
  );
}

export function GameArt({ game, size = 48 }: { game: Pick<GameInfo, "art" | "mono">; size?: number }) {
  const art = game.art ?? [];
  const from = art[0] || "#2E3440";
  const to = art[1] || "#161A22";
  const ink = art[2] || "#C9D2E0";
  return (
    <div
      className="art"
      style={{
        width: size,
        height: size,
        background: `linear-gradient(135deg, ${from}, ${to})`,
        color: ink,
        fontSize: Math.round(size * 0.38),
      }}
    >
      {game.mono}
    </div>
  );
}

export function LogoMark({ size = 28 }: { size?: number }) {
  return <img className="logo-mark" src={logoUrl} width={size} height={size} alt="" />;
}

export function LogoImage() {
  return <img className="logo-image" src={logoUrl} width={32} height={32} alt="Halvorn" />;
}

export function Meter({ pct, label }: { pct: number; label?: string }) {
  const width = Math.max(0, Math.min(100, Number.isFinite(pct) ? pct : 0));
  return (
    <div className="meter" role="meter" aria-label={label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(width)}>
      <div className="meter-fill" style={{ width: `${width}%` }} />
    </div>
  );
}
