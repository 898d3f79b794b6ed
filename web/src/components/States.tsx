// The four states of every list and panel: loading, empty, error with a way
// to try again, and filled.
import { useCallback, useEffect, useState, type ReactNode } from "react";

export type Load<T> = { kind: "loading" } | { kind: "error"; error: string } | { kind: "ready"; value: T };

export function MessageOf(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

// Runs `load` on entry and on every retry; the answer of a run that was
// replaced or left is dropped.
export function useLoad<T>(load: () => Promise<T>, deps: readonly unknown[]): [Load<T>, () => void] {
  const [state, setState] = useState<Load<T>>({ kind: "loading" });
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setState({ kind: "loading" });
    load().then(
      (value) => live && setState({ kind: "ready", value }),
      (err: unknown) => live && setState({ kind: "error", error: MessageOf(err) }),
    );
    return () => {
      live = false;
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [...deps, attempt]);
  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  return [state, retry];
}

export function LoadingState({ text, testId }: { text: string; testId?: string }) {
  return (
    <div className="state loading" role="status" aria-live="polite" data-testid={testId ?? "state-loading"}>
      <span className="spinner" aria-hidden="true" />
      <span>{text}</span>
    </div>
  );
}

export function EmptyState({ text, children, testId }: { text: string; children?: ReactNode; testId?: string }) {
  return (
    <div className="state empty" data-testid={testId ?? "state-empty"}>
      <span>{text}</span>
      {children}
    </div>
  );
}

export function ErrorState({
  text,
  detail,
  onRetry,
  testId,
}: {
  text: string;
  detail?: string;
  onRetry: () => void;
  testId?: string;
}) {
  return (
    <div className="state error" role="alert" data-testid={testId ?? "state-error"}>
      <span>{text}</span>
      {detail ? <span className="detail">{detail}</span> : null}
      <button type="button" className="btn small" onClick={onRetry}>
        Try again
      </button>
    </div>
  );
}
