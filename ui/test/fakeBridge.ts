import { act } from "react";

// A stand-in for the shell's message handler: records every call, answers from scripted
// handlers and fires events the way the shell does (only events that someone listens to).

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

type Answer = (args: Record<string, unknown>) => unknown;

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** An answer that rejects the call with the given error text. */
export function failing(text: string): Answer {
  return () => {
    throw text;
  };
}

export function installBridge() {
  const calls: Call[] = [];
  const answers = new Map<string, Answer>();
  const listeners = new Map<number, string>();
  let nextListener = 1;

  const postMessage = async (message: unknown): Promise<string> => {
    const { cmd, args } = message as Call;
    calls.push({ cmd, args: JSON.parse(JSON.stringify(args)) });
    if (cmd === "plugin:event|listen") {
      const id = nextListener++;
      listeners.set(id, args.event as string);
      return JSON.stringify({ ok: id });
    }
    if (cmd === "plugin:event|unlisten") {
      listeners.delete(args.id as number);
      return JSON.stringify({ ok: null });
    }
    const answer = answers.get(cmd);
    if (!answer) return JSON.stringify({ err: `Command ${cmd} not found` });
    try {
      const result = await answer(args);
      return JSON.stringify({ ok: result === undefined ? null : result });
    } catch (e) {
      return JSON.stringify({ err: String(e) });
    }
  };
  window.webkit = { messageHandlers: { quorvel: { postMessage } } };

  /** Scripts the answer of one command: a function of the arguments, or a value. */
  function on(cmd: string, answer: Answer): void;
  function on(cmd: string, value: unknown): void;
  function on(cmd: string, answer: unknown) {
    answers.set(cmd, typeof answer === "function" ? (answer as Answer) : () => answer);
  }

  return {
    calls,
    on,
    callsOf(cmd: string) {
      return calls.filter((c) => c.cmd === cmd).map((c) => c.args);
    },
    listening(event: string) {
      return [...listeners.values()].filter((e) => e === event).length;
    },
    /** Fires an event; resolves when every promise its handlers handed back has settled. */
    emit(event: string, payload: unknown): Promise<void> {
      if (this.listening(event) === 0) return Promise.resolve();
      const waits: Promise<unknown>[] = [];
      const wait = (p: Promise<unknown>) => waits.push(p);
      act(() => {
        window.dispatchEvent(new CustomEvent("quorvel-event", { detail: { event, payload, wait } }));
      });
      return Promise.allSettled(waits).then(() => {});
    },
  };
}

export type FakeBridge = ReturnType<typeof installBridge>;
