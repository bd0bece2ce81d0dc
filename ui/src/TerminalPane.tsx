import { useEffect, useRef, useState } from "react";
import { Terminal } from "@xterm/xterm";
import { FitAddon } from "@xterm/addon-fit";
import { commandApi, errorText, SIGNED_OUT } from "./api";
import { EventObject, listen, Unlisten } from "./bridge";

const ESC = "\x1b";
const CONNECTING_LINE = `${ESC}[90m正在连接…${ESC}[0m\r\n`;
const RECONNECTING_LINE = `\r\n${ESC}[90m正在重新连接…${ESC}[0m\r\n`;
const ENDED_LINE = `\r\n${ESC}[90m会话已结束。${ESC}[0m\r\n`;
const failureLine = (text: string) => `\r\n${ESC}[31m${text}${ESC}[0m\r\n`;

type SessionState = "connecting" | "open" | "closed";

interface DataPayload {
  id: number;
  data: string;
}

interface ExitPayload {
  id: number;
  code: number | null;
}

/** Base64 text to its bytes, one byte per decoded character. */
export function base64ToBytes(text: string): Uint8Array {
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

function laidOut(el: HTMLElement): boolean {
  return el.offsetParent !== null;
}

function isCopyKey(e: KeyboardEvent): boolean {
  return e.type === "keydown" && e.key.toLowerCase() === "c" && (e.metaKey || (e.ctrlKey && e.shiftKey));
}

export function TerminalPane({
  lease,
  visible,
  onSignedOut,
}: {
  lease: string;
  visible: boolean;
  onSignedOut: () => void;
}) {
  const [sessionState, setSessionState] = useState<SessionState>("connecting");
  const [openError, setOpenError] = useState<string | null>(null);
  const [reconnectCount, setReconnectCount] = useState(0);

  const hostRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const sessionId = useRef<number | null>(null);

  // The emulator lives as long as the pane, across reconnects.
  useEffect(() => {
    const host = hostRef.current!;
    const term = new Terminal({
      cursorBlink: true,
      fontFamily: 'Menlo, Consolas, "Courier New", monospace',
      fontSize: 13,
      scrollback: 10000,
      macOptionIsMeta: true,
      theme: { background: "#1e1e1e" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.open(host);
    termRef.current = term;
    fitRef.current = fit;

    const input = term.onData((data) => {
      const id = sessionId.current;
      if (id !== null) commandApi.termWrite(id, data).catch(() => {});
    });
    const size = term.onResize(({ cols, rows }) => {
      const id = sessionId.current;
      if (id !== null) commandApi.termResize(id, cols, rows).catch(() => {});
    });
    term.attachCustomKeyEventHandler((e) => {
      if (isCopyKey(e) && term.hasSelection()) {
        navigator.clipboard?.writeText(term.getSelection()).catch(() => {});
        return false;
      }
      return true;
    });
    const observer = new ResizeObserver(() => {
      if (laidOut(host)) fit.fit();
    });
    observer.observe(host);

    return () => {
      input.dispose();
      size.dispose();
      observer.disconnect();
      term.dispose();
      termRef.current = null;
      fitRef.current = null;
    };
  }, []);

  useEffect(() => {
    if (!visible) return;
    const frame = requestAnimationFrame(() => {
      fitRef.current?.fit();
      termRef.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [visible]);

  // One connection cycle: subscribe, open the session, show its output until it ends.
  useEffect(() => {
    const term = termRef.current!;
    const fit = fitRef.current!;
    const host = hostRef.current!;
    let ended = false;
    const unlistens: Unlisten[] = [];
    // The core starts the session's output before term_open answers with its id: keep what
    // arrives meanwhile and show the part that turns out to be ours.
    let early: Array<{ exit: boolean; payload: DataPayload | ExitPayload }> | null = [];

    const endSession = () => {
      const id = sessionId.current!;
      sessionId.current = null;
      term.write(ENDED_LINE);
      setSessionState("closed");
      // The core keeps an ended terminal in its table until it is closed.
      commandApi.termClose(id).catch(() => {});
    };

    const deliver = (exit: boolean, payload: DataPayload | ExitPayload) => {
      if (sessionId.current === null || payload?.id !== sessionId.current) return;
      if (exit) endSession();
      else term.write(base64ToBytes((payload as DataPayload).data));
    };

    const handler =
      (exit: boolean) =>
      ({ payload }: EventObject<DataPayload | ExitPayload>) => {
        if (ended) return;
        if (early) early.push({ exit, payload });
        else deliver(exit, payload);
      };

    const subscribe = async (event: string, exit: boolean) => {
      const unlisten = await listen<DataPayload | ExitPayload>(event, handler(exit));
      if (ended) unlisten();
      else unlistens.push(unlisten);
    };

    const fail = (e: unknown) => {
      early = null;
      const text = errorText(e);
      if (text === SIGNED_OUT) {
        onSignedOut();
        return;
      }
      setSessionState("closed");
      setOpenError(text);
      term.write(failureLine(text));
    };

    setSessionState("connecting");
    setOpenError(null);
    term.write(reconnectCount === 0 ? CONNECTING_LINE : RECONNECTING_LINE);

    (async () => {
      try {
        await subscribe("term-data", false);
        await subscribe("term-exit", true);
      } catch (e) {
        if (!ended) fail(e);
        return;
      }
      if (ended) return;
      if (laidOut(host)) fit.fit();
      let id: number;
      try {
        id = await commandApi.termOpen(lease, term.cols, term.rows);
      } catch (e) {
        if (!ended) fail(e);
        return;
      }
      if (ended) {
        commandApi.termClose(id).catch(() => {});
        return;
      }
      sessionId.current = id;
      setSessionState("open");
      term.focus();
      const kept = early ?? [];
      early = null;
      for (const { exit, payload } of kept) deliver(exit, payload);
    })();

    return () => {
      ended = true;
      for (const unlisten of unlistens) unlisten();
      const id = sessionId.current;
      if (id !== null) {
        commandApi.termClose(id).catch(() => {});
        sessionId.current = null;
      }
    };
  }, [lease, onSignedOut, reconnectCount]);

  return (
    <div className="term" style={{ display: visible ? "flex" : "none" }}>
      <div className="xterm-box" ref={hostRef} />
      {sessionState === "closed" && (
        <div className="term-bar">
          {openError !== null ? <span className="error">{openError}</span> : <span className="muted">会话已结束</span>}
          <button className="primary" onClick={() => setReconnectCount((n) => n + 1)}>
            重新连接
          </button>
        </div>
      )}
    </div>
  );
}
