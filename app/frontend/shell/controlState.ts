// The control-state subscription: on `control-state-changed` (its payload is not read) and once
// the listener is in place, the snapshot is fetched with `control_get_state` and offered to a
// filter that drops stale and malformed snapshots.

import { invokeCommand, listenEvent, type UnlistenFn } from "./nativeClient";

export interface ControlStateSnapshot {
  instanceId?: string;
  revision?: unknown;
  [key: string]: unknown;
}

const REVISION = /^[0-9]{1,20}$/;

// Accepts a snapshot whose revision is a text of 1 to 20 digits, unless it comes from the same
// instance as the last accepted one without a greater revision (compared without a bound).
export function createRevisionFilter(): (snapshot: ControlStateSnapshot) => boolean {
  let lastInstance: string | undefined;
  let lastRevision: bigint | undefined;
  return (snapshot) => {
    if (typeof snapshot?.revision !== "string" || !REVISION.test(snapshot.revision)) return false;
    const revision = BigInt(snapshot.revision);
    if (lastRevision !== undefined && snapshot.instanceId === lastInstance && revision <= lastRevision) return false;
    lastInstance = snapshot.instanceId;
    lastRevision = revision;
    return true;
  };
}

export function subscribeControlState(
  onSnapshot: (snapshot: ControlStateSnapshot) => void,
  onError?: (error: unknown) => void,
): () => void {
  let disposed = false;
  let release: UnlistenFn | null = null;
  const accept = createRevisionFilter();

  const fetchSnapshot = () => {
    invokeCommand<ControlStateSnapshot>("control_get_state")
      .then((snapshot) => {
        if (!disposed && accept(snapshot)) onSnapshot(snapshot);
      })
      .catch((error: unknown) => {
        if (!disposed) onError?.(error);
      });
  };

  listenEvent("control-state-changed", () => {
    if (!disposed) fetchSnapshot();
  })
    .then((unlisten) => {
      if (disposed) {
        unlisten().catch(() => {});
        return;
      }
      release = unlisten;
      fetchSnapshot();
    })
    .catch((error: unknown) => {
      if (!disposed) onError?.(error);
    });

  return () => {
    disposed = true;
    if (release) {
      release().catch(() => {});
      release = null;
    }
  };
}
