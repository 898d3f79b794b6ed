// The page bridge of the agent: bound-method calls over HTTP, events over one
// Server-Sent Events stream shared by every listener of the page.
import type { Transport, Unsubscribe } from "./client";

export interface HostMarker {
  call: string;
  events: string;
}

declare global {
  interface Window {
    __HALVORN_HOST__?: HostMarker;
  }
}

export function HostMarkerOf(w: Window | undefined): HostMarker | undefined {
  if (w === undefined) return undefined;
  const marker = w.__HALVORN_HOST__;
  if (marker === undefined || marker === null || typeof marker !== "object") return undefined;
  return marker;
}

export async function CallBridge(callBase: string, method: string, args: unknown[]): Promise<unknown> {
  const res = await fetch(callBase + method, {
    method: "POST",
    credentials: "same-origin",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  let body: unknown;
  try {
    body = await res.json();
  } catch {
    throw new Error(`bridge: ${method} answered ${res.status}`);
  }
  if (body !== null && typeof body === "object") {
    const answer = body as { result?: unknown; error?: unknown };
    if (typeof answer.error === "string") throw new Error(answer.error);
    if (res.ok && "result" in answer) return answer.result;
  }
  throw new Error(`bridge: ${method} answered ${res.status}`);
}

export class BridgeTransport implements Transport {
  private source: EventSource | undefined;
  private readonly listeners = new Map<string, Set<(payload: unknown) => void>>();
  private readonly attached = new Set<string>();
  private opened: Promise<void> | undefined;

  constructor(private readonly marker: HostMarker) {}

  call(method: string, args: unknown[]): Promise<unknown> {
    return CallBridge(this.marker.call, method, args);
  }

  on(event: string, listener: (payload: unknown) => void): Unsubscribe {
    const source = this.open();
    let set = this.listeners.get(event);
    if (set === undefined) {
      set = new Set();
      this.listeners.set(event, set);
    }
    if (!this.attached.has(event)) {
      this.attached.add(event);
      source.addEventListener(event, (e) => {
        let payload: unknown;
        try {
          payload = JSON.parse((e as MessageEvent<string>).data);
        } catch {
          console.warn(`bridge: event ${event} with a payload that is not JSON`);
          return;
        }
        for (const l of [...(this.listeners.get(event) ?? [])]) l(payload);
      });
    }
    const mine = (payload: unknown) => listener(payload);
    set.add(mine);
    return () => {
      set.delete(mine);
    };
  }

  ready(): Promise<void> {
    this.open();
    return this.opened ?? Promise.resolve();
  }

  private open(): EventSource {
    if (this.source !== undefined) return this.source;
    const source = new EventSource(this.marker.events, { withCredentials: true });
    this.source = source;
    // A stream that cannot open must not hold the calls back forever: the
    // first error settles it too (EventSource keeps retrying on its own).
    this.opened = new Promise<void>((resolve) => {
      source.addEventListener("open", () => resolve(), { once: true });
      source.addEventListener("error", () => resolve(), { once: true });
    });
    return source;
  }
}
