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
// Without a session the cursor would stand under the last line as if input were taken.
const HIDE_CURSOR = `${ESC}[?25l`;
const SHOW_CURSOR = `${ESC}[?25h`;

type SessionState = "connecting" | "open" | "closed";

interface DataPayload {
  id: number;
  data: string;
}

interface ExitPayload {
  id: number;
  code: number | null;
}

const fromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64;

/** Base64 text to its bytes: straight into a byte array where the web view can, else through atob. */
export function base64ToBytes(text: string): Uint8Array {
  if (fromBase64) return fromBase64(text);
  const raw = atob(text);
  const bytes = new Uint8Array(raw.length);
  for (let i = 0; i < raw.length; i++) bytes[i] = raw.charCodeAt(i);
  return bytes;
}

/**
 * The emulator's font list. Linux has none of the macOS and Windows monospace fonts, and its
 * stand-ins for them clip Chinese glyphs: there the list starts with Linux fonts (with a CJK
 * monospace fallback installed next to them).
 */
export function terminalFonts(platform: string): string {
  const standard = 'Menlo, Consolas, "Courier New", monospace';
  if (/linux|x11/i.test(platform) && !/android/i.test(platform))
    return `"DejaVu Sans Mono", "WenQuanYi Micro Hei Mono", "Noto Sans Mono CJK SC", ${standard}`;
  return standard;
}

/** Output up to this size that finds the emulator idle is written at once, not at the next frame. */
export const PROMPT_WRITE = 4096;
/**
 * What a hidden terminal hands its emulator each time: small parts, often, leave room for the
 * visible terminal's output and its frames.
 */
export const HIDDEN_SHARE = 40960;
/**
 * A hidden terminal's share reaches its emulator in slices of this size, each one once the
 * emulator has parsed the one before and the page has run whatever came meanwhile: the emulator
 * parses a write in one go, and 64 KiB of short lines keep the page from a key for 15 ms.
 */
export const HIDDEN_SLICE = 8192;
/**
 * Short pieces are joined into writes of up to this size: the emulator parses a write in one
 * go, so a larger one would hold the page from its frames and keys.
 */
export const WRITE_JOIN = 65536;
/** How often a hidden terminal, or one in a window that is not drawn, takes its output (ms). */
export const HIDDEN_EVERY = 25;
/** A hidden terminal starts waiting for the page's next frame this long before its turn (ms). */
const FRAME_AHEAD = 8;
// The next task, without the minimum delay that nested timers get.
const nextTask = (() => {
  const waiting: Array<() => void> = [];
  let channel: MessageChannel | null = null;
  return (run: () => void) => {
    if (typeof MessageChannel === "undefined") {
      setTimeout(run, 0);
      return;
    }
    if (!channel) {
      channel = new MessageChannel();
      channel.port1.onmessage = () => waiting.shift()?.();
    }
    waiting.push(run);
    channel.port2.postMessage(null);
  };
})();

/**
 * Output bound for the emulator, written once per animation frame. `push` resolves
 * once the emulator has parsed the piece, which lets the core send more; whatever is still
 * waiting when the pane goes is settled then, so nothing holds the terminal's output back.
 */
export class OutputQueue {
  private pieces: Uint8Array[] = [];
  private settles: Array<() => void> = [];
  private parsing = new Set<() => void>();
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private shown = true;
  // Slices of hidden shares not yet handed to the emulator, each with what its parsing settles.
  private slices: Array<{ bytes: Uint8Array; parsed?: () => void }> = [];

  /**
   * `drawSoon` asks the page for a rendering update now. The emulator draws in an animation
   * frame, and the web view runs pending frame callbacks in any rendering update; left alone,
   * a lone echo waits some 11 ms for the next frame.
   */
  constructor(
    private term: Terminal,
    private drawSoon?: () => void,
  ) {}

  push(bytes: Uint8Array): Promise<void> {
    return new Promise((resolve) => {
      this.pieces.push(bytes);
      this.settles.push(resolve);
      if (this.frame || this.timer !== undefined) return;
      // A lone small piece (an echo, a prompt) would only wait for the frame.
      if (this.shown && this.parsing.size === 0 && bytes.length <= PROMPT_WRITE) this.write(undefined, true);
      else this.schedule();
    });
  }

  /** Whether the pane is shown; a hidden one takes a share of its output at a time. */
  set visible(shown: boolean) {
    this.shown = shown;
    if (shown && (this.pieces.length || this.slices.length)) this.flush();
  }

  private schedule() {
    if (!this.shown) {
      this.timer = setTimeout(() => this.afterNextFrame(), HIDDEN_EVERY - FRAME_AHEAD);
      return;
    }
    this.frame = requestAnimationFrame(() => this.flush());
    // A window that is not drawn gets no frames: the timer keeps its output going.
    this.timer = setTimeout(() => this.flush(), HIDDEN_EVERY);
  }

  /**
   * A hidden terminal's share goes in just after one of the page's frames: its parsing then
   * never sits between the visible terminal's output and the frame that draws it.
   */
  private afterNextFrame() {
    this.timer = setTimeout(() => this.flush(), HIDDEN_EVERY); // no frames come
    this.frame = requestAnimationFrame(() => {
      this.frame = 0;
      if (this.timer !== undefined) clearTimeout(this.timer);
      this.timer = setTimeout(() => this.flush(), 0);
    });
  }

  /** Writes what waits, then `text` (the pane's own lines keep their place in the output). */
  flush(text?: string) {
    this.write(text, false);
  }

  /** `prompt`: a lone piece written outside a frame, drawn as soon as the emulator has it. */
  private write(text: string | undefined, prompt: boolean) {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = undefined;
    if (this.pieces.length) {
      let count = this.pieces.length;
      if (!this.shown && text === undefined) {
        let bytes = 0;
        count = 0;
        while (count < this.pieces.length && bytes < HIDDEN_SHARE) bytes += this.pieces[count++].length;
      }
      const pieces = this.pieces.splice(0, count);
      const settles = this.settles.splice(0, count);
      if (this.pieces.length) this.schedule();
      const parsed = () => {
        if (!this.parsing.delete(parsed)) return;
        for (const settle of settles) settle();
        if (prompt) this.drawSoon?.();
      };
      this.parsing.add(parsed);
      // Short pieces go in joined: the emulator's cost per write (its bookkeeping, a scroll
      // event, a refresh request) dwarfs a short piece's parsing.
      if (!this.shown && text === undefined) {
        const started = this.slices.length > 0;
        const [bytes] = joined(pieces, Infinity);
        for (let at = 0; at < bytes.length || at === 0; at += HIDDEN_SLICE) {
          const end = Math.min(at + HIDDEN_SLICE, bytes.length);
          this.slices.push({ bytes: bytes.subarray(at, end), parsed: end === bytes.length ? parsed : undefined });
        }
        if (!started) this.nextSlice();
      } else {
        this.writeSlices();
        // The emulator parses its writes in order: the last one's callback covers them all.
        const writes = joined(pieces, WRITE_JOIN);
        writes.forEach((bytes, i) => this.term.write(bytes, i === writes.length - 1 ? parsed : undefined));
      }
    } else this.writeSlices();
    if (text !== undefined) this.term.write(text);
  }

  /** One slice of a hidden share; the next follows once it is parsed, in a task of its own. */
  private nextSlice() {
    const slice = this.slices.shift();
    if (!slice) return;
    // Written meanwhile (the terminal was shown) or gone: that one is not ours to start.
    const next = this.slices[0];
    const mine = () => next !== undefined && this.slices[0] === next;
    this.term.write(slice.bytes, () => {
      slice.parsed?.();
      if (mine()) nextTask(() => mine() && this.nextSlice());
    });
  }

  /** What is left of the hidden shares, all at once: the terminal is shown or has a line of its own. */
  private writeSlices() {
    for (const { bytes, parsed } of this.slices.splice(0)) this.term.write(bytes, parsed);
  }

  /** Settles everything: the emulator is about to go. */
  dispose() {
    if (this.frame) cancelAnimationFrame(this.frame);
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = undefined;
    for (const parsed of [...this.parsing]) parsed();
    for (const settle of this.settles) settle();
    this.slices = [];
    this.pieces = [];
    this.settles = [];
  }
}

/**
 * The pieces in order, short ones joined into arrays of up to `upTo` bytes (a longer piece
 * stays as it is).
 */
export function joined(pieces: Uint8Array[], upTo: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  let run: Uint8Array[] = [];
  let size = 0;
  const close = () => {
    if (run.length === 1) out.push(run[0]);
    else if (run.length > 1) {
      const bytes = new Uint8Array(size);
      let at = 0;
      for (const piece of run) {
        bytes.set(piece, at);
        at += piece.length;
      }
      out.push(bytes);
    }
    run = [];
    size = 0;
  };
  for (const piece of pieces) {
    if (size + piece.length > upTo) close();
    run.push(piece);
    size += piece.length;
  }
  close();
  return out;
}

/**
 * The terminal ids that the page's panes hold, so that a pane still waiting for its own id can
 * tell another pane's output from what may be its own: only the latter waits for the id.
 */
const heldIds = new Set<number>();
const claimWatchers = new Set<(id: number) => void>();

function holdId(id: number) {
  heldIds.add(id);
  for (const watch of [...claimWatchers]) watch(id);
}

function laidOut(el: HTMLElement): boolean {
  return el.offsetParent !== null;
}

/**
 * What was last selected in any of the window's terminals: a middle click pastes it, as X11
 * and Wayland terminals paste the primary selection. The emulator's selection is its own, not
 * the document's, so the web view's own middle-click paste never sees it.
 */
let primarySelection = "";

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
  // The pane's own context menu, at this point of the pane; null while closed.
  const [menu, setMenu] = useState<{ x: number; y: number; canCopy: boolean } | null>(null);
  const rootRef = useRef<HTMLDivElement>(null);

  const hostRef = useRef<HTMLDivElement>(null);
  const nudgeRef = useRef<HTMLSpanElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const outputRef = useRef<OutputQueue | null>(null);
  const sessionId = useRef<number | null>(null);

  // The emulator lives as long as the pane, across reconnects.
  useEffect(() => {
    const host = hostRef.current!;
    const term = new Terminal({
      cursorBlink: true,
      fontFamily: terminalFonts(navigator.userAgent),
      fontSize: 13,
      scrollback: 10000,
      macOptionIsMeta: true,
      theme: { background: "#1e1e1e" },
    });
    const fit = new FitAddon();
    term.loadAddon(fit);
    // The default (DOM) renderer: in the web view the WebGL one drew 2 MB of output slower and
    // showed typed keys only after about 0.7 s.
    term.open(host);
    termRef.current = term;
    fitRef.current = fit;
    // A change of layout, however small, makes the web view update the rendering at once.
    const nudge = nudgeRef.current!;
    const output = new OutputQueue(term, () => {
      nudge.textContent = nudge.textContent === "0" ? "1" : "0";
    });
    outputRef.current = output;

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
    // Right-click: copy, paste and select all instead of the web view's menu.
    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      const box = rootRef.current!.getBoundingClientRect();
      setMenu({ x: e.clientX - box.left, y: e.clientY - box.top, canCopy: term.hasSelection() });
    };
    host.addEventListener("contextmenu", onContextMenu);
    const selected = term.onSelectionChange(() => {
      if (term.hasSelection()) primarySelection = term.getSelection();
    });
    // The middle button: the web view's own paste on its release is stopped, the selection goes in.
    const onMiddle = (e: MouseEvent) => {
      if (e.button !== 1) return;
      e.preventDefault();
      if (e.type === "mouseup" && primarySelection) {
        term.focus();
        term.paste(primarySelection);
      }
    };
    host.addEventListener("mousedown", onMiddle, true);
    host.addEventListener("mouseup", onMiddle, true);
    const observer = new ResizeObserver(() => {
      if (laidOut(host)) fit.fit();
    });
    observer.observe(host);

    return () => {
      input.dispose();
      size.dispose();
      host.removeEventListener("contextmenu", onContextMenu);
      selected.dispose();
      host.removeEventListener("mousedown", onMiddle, true);
      host.removeEventListener("mouseup", onMiddle, true);
      observer.disconnect();
      output.dispose();
      term.dispose();
      termRef.current = null;
      fitRef.current = null;
      outputRef.current = null;
    };
  }, []);

  useEffect(() => {
    if (outputRef.current) outputRef.current.visible = visible;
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
    const output = outputRef.current!;
    const host = hostRef.current!;
    let ended = false;
    const unlistens: Unlisten[] = [];
    // The core starts the session's output before term_open answers with its id: keep what
    // arrives meanwhile and show the part that turns out to be ours.
    let early: Array<{ exit: boolean; payload: DataPayload | ExitPayload; settle: () => void }> | null = [];

    const endSession = () => {
      const id = sessionId.current!;
      sessionId.current = null;
      heldIds.delete(id);
      output.flush(ENDED_LINE + HIDE_CURSOR);
      term.options.cursorBlink = false;
      setSessionState("closed");
      // The core keeps an ended terminal in its table until it is closed.
      commandApi.termClose(id).catch(() => {});
    };

    const deliver = (exit: boolean, payload: DataPayload | ExitPayload): Promise<void> | undefined => {
      if (sessionId.current === null || payload?.id !== sessionId.current) return;
      if (exit) endSession();
      else return output.push(base64ToBytes((payload as DataPayload).data));
    };

    const handler =
      (exit: boolean) =>
      ({ payload }: EventObject<DataPayload | ExitPayload>): Promise<void> | undefined => {
        if (ended) return;
        if (!early) return deliver(exit, payload);
        // Another pane's terminal: never ours, and not held back.
        if (heldIds.has(payload?.id)) return;
        // Held until the id is known; it counts as in flight until then.
        return new Promise((settle) => early!.push({ exit, payload, settle }));
      };

    // Another pane took an id: what this one kept of that terminal is not its own.
    const claimed = (id: number) => {
      if (!early) return;
      const theirs = early.filter((e) => e.payload?.id === id);
      if (theirs.length === 0) return;
      early = early.filter((e) => e.payload?.id !== id);
      for (const { settle } of theirs) settle();
    };
    claimWatchers.add(claimed);

    // Output kept from before the id was known, when the cycle ends or the id arrives.
    const settleEarly = (write: boolean) => {
      claimWatchers.delete(claimed);
      const kept = early ?? [];
      early = null;
      for (const { exit, payload, settle } of kept) {
        const parsed = write ? deliver(exit, payload) : undefined;
        if (parsed) parsed.then(settle);
        else settle();
      }
    };

    const subscribe = async (event: string, exit: boolean) => {
      const unlisten = await listen<DataPayload | ExitPayload>(event, handler(exit));
      if (ended) unlisten();
      else unlistens.push(unlisten);
    };

    const fail = (e: unknown) => {
      settleEarly(false);
      const text = errorText(e);
      if (text === SIGNED_OUT) {
        onSignedOut();
        return;
      }
      setSessionState("closed");
      setOpenError(text);
      output.flush(failureLine(text) + HIDE_CURSOR);
      term.options.cursorBlink = false;
    };

    setSessionState("connecting");
    setOpenError(null);
    term.options.cursorBlink = true;
    output.flush(reconnectCount === 0 ? CONNECTING_LINE : SHOW_CURSOR + RECONNECTING_LINE);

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
      settleEarly(true);
      holdId(id);
    })();

    return () => {
      ended = true;
      settleEarly(false);
      for (const unlisten of unlistens) unlisten();
      const id = sessionId.current;
      if (id !== null) {
        commandApi.termClose(id).catch(() => {});
        sessionId.current = null;
        heldIds.delete(id);
      }
    };
  }, [lease, onSignedOut, reconnectCount]);

  // The menu closes on any press outside it, on Escape and when the window loses the focus.
  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onDown = (e: Event) => {
      if (!(e.target instanceof Element && e.target.closest(".term-menu"))) close();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape") return;
      // Only the menu hears it: the shell would take the escape as the start of a key sequence.
      e.preventDefault();
      e.stopPropagation();
      close();
    };
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("blur", close);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("blur", close);
    };
  }, [menu]);

  const menuAction = (action: "copy" | "paste" | "selectAll") => {
    const term = termRef.current;
    setMenu(null);
    if (!term) return;
    if (action === "copy") navigator.clipboard?.writeText(term.getSelection()).catch(() => {});
    else if (action === "paste") {
      // Into the emulator's input field, which hands the text on as typed input.
      term.focus();
      if (!document.execCommand("paste"))
        navigator.clipboard
          ?.readText()
          .then((text) => {
            if (text) term.paste(text);
          })
          .catch(() => {});
    } else term.selectAll();
    term.focus();
  };

  return (
    <div className="term" ref={rootRef} style={{ display: visible ? "flex" : "none" }}>
      <div className="xterm-box" ref={hostRef} />
      <span className="term-nudge" aria-hidden="true" ref={nudgeRef}>
        0
      </span>
      {menu && (
        <div className="term-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
          <button role="menuitem" disabled={!menu.canCopy} onClick={() => menuAction("copy")}>
            复制
          </button>
          <button role="menuitem" onClick={() => menuAction("paste")}>
            粘贴
          </button>
          <button role="menuitem" onClick={() => menuAction("selectAll")}>
            全选
          </button>
        </div>
      )}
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
