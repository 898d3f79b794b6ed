// The server's actions menu ("…"): Start, Stop, Restart, Back up now and
// Restore…, each disabled with its reason when the state does not allow it;
// Stop and a restore ask first.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../state/client";
import type { BackupInfo } from "../state/types";
import { Dialog } from "../components/Dialog";
import { EmptyState, ErrorState, LoadingState, MessageOf, useLoad } from "../components/States";

export type ServerAction = "start" | "stop" | "restart" | "backup" | "restore";

const kRunning = new Set(["starting", "online"]);
const kStopped = new Set(["stopped", "crashed", "crashlooping"]);

// Why `action` cannot be taken in `state`, or "" when it can.
export function WhyNot(action: ServerAction, state: string, backupRunning: boolean): string {
  switch (action) {
    case "start":
      if (kRunning.has(state)) return "The server is already running.";
      if (state === "stopping") return "Wait until the server has stopped.";
      return "";
    case "stop":
      return kRunning.has(state) ? "" : "The server is not running.";
    case "restart":
      return kRunning.has(state) ? "" : "The server is not running: start it instead.";
    case "backup":
      if (backupRunning) return "A backup is already running.";
      if (state === "stopping") return "The server is stopping. Wait for it to finish, then back up.";
      return "";
    case "restore":
      if (backupRunning) return "Wait until the backup has finished.";
      return kStopped.has(state) ? "" : "Stop the server first: restoring a live world would corrupt it.";
  }
}

const kItems: { action: ServerAction; label: string }[] = [
  { action: "start", label: "Start" },
  { action: "stop", label: "Stop…" },
  { action: "restart", label: "Restart" },
  { action: "backup", label: "Back up now" },
  { action: "restore", label: "Restore…" },
];

export function ServerMenu({
  client,
  state,
  worldName,
  toast,
}: {
  client: Client;
  state: string;
  worldName: string;
  toast: (text: string) => void;
}) {
  const [open, setOpen] = useState(false);
  const [confirmStop, setConfirmStop] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [backupRunning, setBackupRunning] = useState(false);
  const buttonRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const backupOff = useRef<(() => void) | null>(null);

  useEffect(() => () => backupOff.current?.(), []);
  useEffect(() => {
    if (!open) return;
    menuRef.current?.querySelector<HTMLElement>("[role=menuitem]:not([aria-disabled=true])")?.focus() ??
      menuRef.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    const away = (e: MouseEvent) => {
      if (!menuRef.current?.contains(e.target as Node) && e.target !== buttonRef.current) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);

  const fail = (what: string) => (err: unknown) => toast(`${what}: ${MessageOf(err)}`);
  const run = (action: ServerAction) => {
    setOpen(false);
    buttonRef.current?.focus();
    switch (action) {
      case "start":
        client.startServer().catch(fail("Could not start the server"));
        break;
      case "stop":
        setConfirmStop(true);
        break;
      case "restart":
        client.restartServer().catch(fail("Could not restart the server"));
        break;
      case "backup":
        setBackupRunning(true);
        backupOff.current?.();
        backupOff.current = client.createBackup((p) => {
          if (p.phase === "done") {
            setBackupRunning(false);
            toast("Backup made.");
          } else if (p.phase === "failed") {
            setBackupRunning(false);
            toast(`Backup failed: ${p.detail ?? "unknown error"}`);
          }
        });
        toast("Backing up…");
        break;
      case "restore":
        setRestoring(true);
        break;
    }
  };

  const onMenuKey = (e: React.KeyboardEvent) => {
    const items = [...(menuRef.current?.querySelectorAll<HTMLElement>("[role=menuitem]") ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    if (e.key === "Escape") {
      e.preventDefault();
      setOpen(false);
      buttonRef.current?.focus();
    } else if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      const step = e.key === "ArrowDown" ? 1 : -1;
      items[(at + step + items.length) % items.length]?.focus();
    } else if (e.key === "Home" || e.key === "End") {
      e.preventDefault();
      items[e.key === "Home" ? 0 : items.length - 1]?.focus();
    } else if (e.key === "Tab") {
      setOpen(false);
    }
  };

  return (
    <div className="menu-wrap">
      <button
        ref={buttonRef}
        type="button"
        className="btn ghost"
        aria-label="Server actions"
        aria-haspopup="menu"
        aria-expanded={open}
        onClick={() => setOpen((o) => !o)}
      >
        …
      </button>
      {open ? (
        <div className="menu" role="menu" aria-label="Server actions" ref={menuRef} onKeyDown={onMenuKey}>
          {kItems.map(({ action, label }) => {
            const why = WhyNot(action, state, backupRunning);
            return (
              <div
                key={action}
                role="menuitem"
                tabIndex={-1}
                aria-disabled={why !== ""}
                aria-describedby={why ? `why-${action}` : undefined}
                className={`menu-item${why ? " disabled" : ""}`}
                data-action={action}
                onClick={() => why === "" && run(action)}
                onKeyDown={(e) => {
                  if ((e.key === "Enter" || e.key === " ") && why === "") {
                    e.preventDefault();
                    run(action);
                  }
                }}
              >
                <span>{label}</span>
                {why ? (
                  <span className="why" id={`why-${action}`}>
                    {why}
                  </span>
                ) : null}
              </div>
            );
          })}
        </div>
      ) : null}
      {confirmStop ? (
        <Confirm
          title={`Stop ${worldName}?`}
          text="Players are disconnected. The world is saved first."
          action="Stop server"
          onCancel={() => setConfirmStop(false)}
          onConfirm={() => {
            setConfirmStop(false);
            client.stopServer().catch(fail("Could not stop the server"));
          }}
        />
      ) : null}
      {restoring ? <RestoreDialog client={client} toast={toast} onClose={() => setRestoring(false)} /> : null}
    </div>
  );
}

function Confirm({
  title,
  text,
  action,
  onCancel,
  onConfirm,
}: {
  title: string;
  text: string;
  action: string;
  onCancel: () => void;
  onConfirm: () => void;
}) {
  return (
    <Dialog label={title} role="alertdialog" onClose={onCancel} className="confirm">
      <div className="sheet-title">{title}</div>
      <p className="sub">{text}</p>
      <div className="sheet-actions">
        <button type="button" className="btn ghost" data-autofocus onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn danger" onClick={onConfirm}>
          {action}
        </button>
      </div>
    </Dialog>
  );
}

export function BackupLine(b: BackupInfo): string {
  const when = new Date(b.createdAtMs).toLocaleString();
  const mb = b.bytes / 1048576;
  const size = mb >= 1024 ? `${(mb / 1024).toFixed(1)} GB` : `${mb.toFixed(1)} MB`;
  return `${when} · ${size} · ${b.fileCount} files`;
}

function RestoreDialog({ client, toast, onClose }: { client: Client; toast: (text: string) => void; onClose: () => void }) {
  const [list, retry] = useLoad(async () => (await client.listBackups()) ?? [], [client]);
  const [chosen, setChosen] = useState<BackupInfo | null>(null);
  const [busy, setBusy] = useState(false);

  if (chosen) {
    return (
      <Confirm
        title="Restore this backup?"
        text={`The world is replaced by the backup of ${BackupLine(chosen)}. Your current world is kept for undo.`}
        action={busy ? "Restoring…" : "Restore"}
        onCancel={() => setChosen(null)}
        onConfirm={() => {
          if (busy) return;
          setBusy(true);
          client.restoreBackup(chosen.file).then(
            () => {
              toast(`Restored ${chosen.file}.`);
              onClose();
            },
            (err: unknown) => {
              setBusy(false);
              setChosen(null);
              toast(`Could not restore: ${MessageOf(err)}`);
            },
          );
        }}
      />
    );
  }

  let body;
  if (list.kind === "loading") body = <LoadingState text="Loading backups…" testId="backups-loading" />;
  else if (list.kind === "error")
    body = <ErrorState text="Could not list the backups." detail={list.error} onRetry={retry} testId="backups-error" />;
  else if (list.value.length === 0)
    body = <EmptyState text="No backups yet. Back up now makes the first one." testId="backups-empty" />;
  else
    body = (
      <ul className="backup-list" data-testid="backup-list">
        {list.value.map((b) => (
          <li key={b.file}>
            <button type="button" className="backup-item" onClick={() => setChosen(b)}>
              <span className="backup-file">{b.file}</span>
              <span className="sub">{BackupLine(b)}</span>
            </button>
          </li>
        ))}
      </ul>
    );

  return (
    <Dialog label="Restore a backup" onClose={onClose}>
      <div className="sheet-title">Restore a backup</div>
      {body}
      <div className="sheet-actions">
        <button type="button" className="btn ghost" onClick={onClose}>
          Close
        </button>
      </div>
    </Dialog>
  );
}
