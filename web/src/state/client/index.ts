// Chooses the page's client once per load: inside the desktop window (the
// agent's marker is present) and not in capture mode, the host client;
// anywhere else the demonstration client.
import type { Client } from "./client";
import { BridgeTransport, HostMarkerOf } from "./bridge";
import { DemoClient } from "./demo";
import { HostClient } from "./host";

export type { Client, Listener, LoadStatus, Transport, Unsubscribe } from "./client";

export function ChooseClient(w: Window, capture: boolean): Client {
  const marker = HostMarkerOf(w);
  if (marker !== undefined && !capture) return new HostClient(new BridgeTransport(marker));
  return new DemoClient(capture);
}
