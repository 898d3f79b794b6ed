// The first screen of every start: the PC is linked with a code the user
// approves in the browser.
import { useEffect, useRef, useState } from "react";
import type { Client } from "../state/client";
import type { AccountInfo, DeviceLinkState } from "../state/types";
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
}: {
  client: Client;
  capture: boolean;
  toast: (text: string) => void;
  onLinked: (account: AccountInfo) => void;
}) {
  const [state, setState] = useState<DeviceLinkState | null>(null);
  const [countdown, setCountdown] = useState(kInitialCountdown);
  const [attempt, setAttempt] = useState(0);
  const linkedRef = useRef(false);

  useEffect(() => {
    setState(null);
    setCountdown(kInitialCountdown);
    return client.beginLink((s) => setState(s));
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
  const expired = state?.phase === "expired" || state?.phase === "denied" || (!approved && countdown === 0 && !capture);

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
              void CopyText(state?.userCode ?? "").then(() => toast("Code copied."));
            }}
          >
            Copy
          </button>
        </div>
        <div className={`link-status${approved ? " approved" : expired ? " expired" : ""}`} data-testid="link-status">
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
