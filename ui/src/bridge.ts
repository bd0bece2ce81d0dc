// The page's side of the native shell. Commands go out as script messages to the handler
// "quorvel", whose reply is a JSON text: {"ok": result} or {"err": text}. Events come back as
// "quorvel-event" DOM events on the window, carrying {event, payload}.

interface MessageHandler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, MessageHandler | undefined> };
  }
}

export interface EventObject<T = unknown> {
  event: string;
  payload: T;
}

/**
 * A handler that returns a promise holds the event's delivery open until it settles: terminal
 * output resolves once the emulator has parsed it, and the shell sends a terminal no more
 * output while too much of it is unsettled.
 */
export type EventHandler<T = unknown> = (event: EventObject<T>) => unknown;
export type Unlisten = () => void;

function asText(value: unknown): string {
  if (typeof value === "string") return value;
  if (value instanceof Error) return value.message;
  return String(value);
}

/** Calls a command of the core or the shell. Resolves with its result, rejects with its error text. */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const handler = window.webkit?.messageHandlers?.quorvel;
  if (!handler) throw "native bridge unavailable";
  let reply: unknown;
  try {
    reply = await handler.postMessage({ cmd, args });
  } catch (e) {
    throw asText(e);
  }
  let parsed: unknown = reply;
  if (typeof reply === "string") {
    try {
      parsed = JSON.parse(reply);
    } catch {
      throw `invalid reply to ${cmd}`;
    }
  }
  if (parsed !== null && typeof parsed === "object") {
    if ("ok" in parsed) return (parsed as { ok: T }).ok;
    if ("err" in parsed) throw asText((parsed as { err: unknown }).err);
  }
  throw `invalid reply to ${cmd}`;
}

const handlers = new Map<string, Set<EventHandler>>();
let installed = false;

function installDispatcher() {
  if (installed) return;
  installed = true;
  window.addEventListener("quorvel-event", (e) => {
    const detail = (e as CustomEvent).detail as {
      event?: unknown;
      payload?: unknown;
      wait?: (settled: Promise<unknown>) => void;
    } | null;
    if (!detail || typeof detail.event !== "string") return;
    const set = handlers.get(detail.event);
    if (!set) return;
    const object: EventObject = { event: detail.event, payload: detail.payload };
    for (const handler of [...set]) {
      const settled = handler(object);
      if (settled instanceof Promise && typeof detail.wait === "function") detail.wait(settled);
    }
  });
}

/**
 * Subscribes to an event of the core. The shell forwards only events that somebody listens
 * to, so the promise resolves once the shell has registered the listener.
 */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<Unlisten> {
  installDispatcher();
  const id = await invoke<number>("plugin:event|listen", { event });
  // Each subscription gets its own entry, so one handler subscribed twice is called twice
  // and unsubscribing one leaves the other.
  const entry: EventHandler = (object) => handler(object as EventObject<T>);

  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(entry);
  let done = false;
  return () => {
    if (done) return;
    done = true;
    const current = handlers.get(event);
    current?.delete(entry);
    if (current && current.size === 0) handlers.delete(event);
    invoke("plugin:event|unlisten", { event, id }).catch(() => {});
  };
}

export interface Position {
  x: number;
  y: number;
}

export interface DragDropPayload {
  type: "enter" | "over" | "drop" | "leave";
  paths?: string[];
  position?: Position;
}

/** Files dragged from the desktop over the window; one function ends all four subscriptions. */
export async function onDragDropEvent(handler: (event: { payload: DragDropPayload }) => void): Promise<Unlisten> {
  type Raw = { paths?: string[]; position?: Position } | null;
  const kinds: Array<[string, DragDropPayload["type"]]> = [
    ["drag-enter", "enter"],
    ["drag-over", "over"],
    ["drag-drop", "drop"],
    ["drag-leave", "leave"],
  ];
  const unlistens: Unlisten[] = [];
  try {
    for (const [event, type] of kinds) {
      unlistens.push(
        await listen<Raw>(event, ({ payload }) => {
          const out: DragDropPayload = { type };
          if (payload && Array.isArray(payload.paths)) out.paths = payload.paths;
          if (payload && payload.position) out.position = payload.position;
          handler({ payload: out });
        }),
      );
    }
  } catch (e) {
    for (const u of unlistens) u();
    throw e;
  }
  return () => {
    for (const u of unlistens) u();
  };
}

export interface OpenDialogOptions {
  multiple: boolean;
  directory: boolean;
  title?: string;
}

/** The native open panel: null when cancelled, else one path or (with multiple) a list. */
export function openDialog(options: OpenDialogOptions): Promise<string | string[] | null> {
  return invoke<string | string[] | null>("plugin:dialog|open", { ...options });
}

export interface ConfirmOptions {
  title?: string;
  kind?: "info" | "warning" | "error";
  okLabel?: string;
  cancelLabel?: string;
}

/** The native message dialog with two buttons: true only when the confirming one was chosen. */
export async function confirmDialog(message: string, options: ConfirmOptions = {}): Promise<boolean> {
  const answer = await invoke<unknown>("plugin:dialog|message", { message, ...options });
  return answer === true;
}
