// The first screen of every start: the PC is linked with a code the user
// approves in the browser.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../state/client";
import type { AccountInfo, DeviceLinkState, LinkProblem } from "../state/types";
import { CopyText } from "../lib/clipboard";
import { LogoMark } from "../components/Bits";
import { ShieldIcon } from "../components/Icons";

export const kInitialCountdown = 872;
const kPlaceholderUri = "halvorn.gg/link";

export function CountdownText(seconds: number): string {
  const m = Math.floor(seconds / 60);
  const s = seconds % 60;
  return `${m}:${String(s).padStart(2, "0")}`;
}

export function LinkScreen({
  client,
  capture,
  toast,
  onLinked,
  onSkip,
}: {
  client: Client;
  capture: boolean;
  toast: (text: string) => void;
  onLinked: (account: AccountInfo) => void;
  // Goes on without linking: servers run on this PC either way.
  onSkip: () => void;
}) {
  const [state, setState] = useState<DeviceLinkState | null>(null);
  const [problem, setProblem] = useState<LinkProblem | null>(null);
  const [countdown, setCountdown] = useState(kInitialCountdown);
  const [attempt, setAttempt] = useState(0);
  const linkedRef = useRef(false);

  useEffect(() => {
    setState(null);
    setProblem(null);
    setCountdown(kInitialCountdown);
    return client.beginLink((s) => setState(s), setProblem);
  }, [client, attempt]);

  const expiresAt = state?.expiresAt ?? 0;
  useEffect(() => {
    if (capture || !expiresAt) return;
    const update = () => setCountdown(Math.max(0, Math.round((expiresAt - Date.now()) / 1000)));
    update();
    const id = setInterval(update, 1000);
    return () => clearInterval(id);
  }, [expiresAt, capture]);

  const approved = state?.phase === "approved";
  // A problem (the service could not be reached) ends the exchange as well,
  // also when no state ever came.
  const expired =
    state?.phase === "expired" ||
    state?.phase === "denied" ||
    (!approved && problem !== null) ||
    (!approved && countdown === 0 && !capture);

  const account = approved ? state?.account : undefined;
  useEffect(() => {
    if (!account || capture || linkedRef.current) return;
    const id = setTimeout(() => {
      linkedRef.current = true;
      toast("Linked to " + account.email);
      onLinked(account);
    }, 1400);
    return () => clearTimeout(id);
  }, [account, capture, toast, onLinked]);

  let status: string;
  if (approved) status = "Approved · linked to " + (state?.account?.email ?? "your account");
  else if (expired && problem?.kind === "network")
    status = "Could not reach the link service. Check your internet connection, then get a new code.";
  else if (expired && problem?.kind === "storage") status = "Could not save the link on this PC. Get a new code to try again.";
  else if (expired) status = "This code expired. Get a new one to keep linking.";
  else status = "Waiting for approval · code expires in " + CountdownText(countdown);

  const code = state?.userCode || "····-····";
  const uri = state?.verificationUri || kPlaceholderUri;

  return (
    <div className="link-screen">
      <div className="link-card">
        <LogoMark size={44} />
        <h1>Link this PC to your account</h1>
        <p className="lead">
          We opened <span className="uri">{uri}</span> in your browser. Check that the code on that page matches
          this one, then approve it.
        </p>
        <div className="code-row">
          <span className="user-code" data-testid="user-code">
            {code}
          </span>
          <button
            type="button"
            className="btn ghost"
            onClick={() => {
              const userCode = state?.userCode ?? "";
              if (userCode === "") {
                toast("No code to copy yet.");
                return;
              }
              void CopyText(userCode).then((ok) => toast(ok ? "Code copied." : "Could not copy the code."));
            }}
          >
            Copy
          </button>
        </div>
        <div
          className={`link-status${approved ? " approved" : expired ? " expired" : ""}`}
          data-testid="link-status"
          role="status"
          aria-live="polite"
        >
          {status}
        </div>
        <div className="link-actions">
          {expired && !approved ? (
            <button type="button" className="btn primary" onClick={() => setAttempt((n) => n + 1)}>
              Get a new code
            </button>
          ) : null}
          {!expired && !approved ? (
            <button type="button" className="btn ghost" onClick={() => void client.openLinkPage()}>
              Open the link page again
            </button>
          ) : null}
          {!approved ? (
            <button type="button" className="btn ghost" onClick={onSkip}>
              Continue without linking
            </button>
          ) : null}
        </div>
        <p className="note">
          <ShieldIcon />
          <span>
            We will only ever ask you to approve a code that matches the one on this screen. If the codes differ,
            deny the request.
          </span>
        </p>
      </div>
    </div>
  );
}
