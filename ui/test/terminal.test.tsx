import { act, StrictMode } from "react";
import { beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import {
  HIDDEN_EVERY,
  HIDDEN_SHARE,
  HIDDEN_SLICE,
  OutputQueue,
  WRITE_JOIN,
  PROMPT_WRITE,
  TerminalPane,
} from "../src/TerminalPane";
import { deferred, FakeBridge, installBridge } from "./fakeBridge";
import { FitAddon, Terminal } from "./fakeXterm";
import { byText, click, mount, settle, until } from "./render";

const b64 = (bytes: Uint8Array | number[]) => btoa(String.fromCharCode(...bytes));
const text = (s: string) => b64(new TextEncoder().encode(s));

const CONNECTING = "\x1b[90m正在连接…\x1b[0m\r\n";
const RECONNECTING = "\r\n\x1b[90m正在重新连接…\x1b[0m\r\n";
const ENDED = "\r\n\x1b[90m会话已结束。\x1b[0m\r\n";
// Without a session the cursor is hidden; a reconnect shows it again.
const HIDE = "\x1b[?25l";
const SHOW = "\x1b[?25h";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installBridge();
  Terminal.instances.length = 0;
});

async function pane(props: { visible?: boolean; onSignedOut?: () => void } = {}) {
  const onSignedOut = props.onSignedOut ?? vi.fn();
  const view = await mount(<TerminalPane lease="L1" visible={props.visible ?? true} onSignedOut={onSignedOut} />);
  const term = Terminal.instances.at(-1)!;
  return { ...view, term, onSignedOut };
}

const closes = () => bridge.callsOf("term_close").map((a) => a.id);
// Output reaches the emulator in the next animation frame.
const frame = () => act(() => new Promise((r) => setTimeout(r, 50)));

describe("TerminalPane", () => {
  it("subscribes before opening, shows only its own output and joins characters split across events", async () => {
    bridge.on("term_open", 7);
    const { term, container } = await pane();

    expect(bridge.calls.slice(0, 3)).toEqual([
      { cmd: "plugin:event|listen", args: { event: "term-data" } },
      { cmd: "plugin:event|listen", args: { event: "term-exit" } },
      { cmd: "term_open", args: { lease: "L1", cols: 80, rows: 24 } },
    ]);
    expect(term.output).toBe(CONNECTING);
    expect(container.querySelector(".term-bar")).toBeNull();

    const hello = [...new TextEncoder().encode("你好")];
    bridge.emit("term-data", { id: 8, data: text("not mine") });
    bridge.emit("term-data", { id: 7, data: b64(hello.slice(0, 2)) });
    bridge.emit("term-data", { id: 7, data: b64(hello.slice(2)) });
    expect(term.output).toBe(CONNECTING);  // written in the next frame
    await frame();
    expect(term.output).toBe(CONNECTING + "你好");
    expect(term.rawWrites.at(-1)).toBeInstanceOf(Uint8Array);

    term.type("ls\r");
    term.resizeTo(100, 30);
    await settle();
    expect(bridge.callsOf("term_write")).toEqual([{ id: 7, data: "ls\r" }]);
    expect(bridge.callsOf("term_resize")).toEqual([{ id: 7, cols: 100, rows: 30 }]);
  });

  it("has the web view draw a lone echo at once, by a change of layout once the emulator has parsed it", async () => {
    bridge.on("term_open", 7);
    const { term, container } = await pane();
    await settle();
    const marker = container.querySelector(".term-nudge")!;
    const before = marker.textContent;
    term.holdParsing = true;
    bridge.emit("term-data", { id: 7, data: text("x") });
    expect(term.output).toBe(CONNECTING + "x");
    expect(marker.textContent).toBe(before);
    term.parseAll();
    await settle();
    expect(marker.textContent).not.toBe(before);
  });

  it("keeps output that arrives before term_open answers and writes the part that is its own", async () => {
    const open = deferred<number>();
    bridge.on("term_open", () => open.promise);
    const { term } = await pane();

    bridge.emit("term-data", { id: 7, data: text("Changing password for u.\r\n") });
    bridge.emit("term-data", { id: 5, data: text("from another terminal") });
    term.type("dropped");
    await act(async () => open.resolve(7));
    await settle();
    await frame();

    expect(term.output).toBe(CONNECTING + "Changing password for u.\r\n");
    expect(bridge.callsOf("term_write")).toEqual([]);
    bridge.emit("term-data", { id: 7, data: text("$ ") });
    await frame();
    expect(term.output).toBe(CONNECTING + "Changing password for u.\r\n$ ");
  });

  it("while connecting, holds back only output that may be its own; other panes' output is confirmed at once", async () => {
    const opens = [deferred<number>(), deferred<number>()];
    bridge.on("term_open", () => 7);
    const streaming = await pane();
    const pending = [...opens];
    bridge.on("term_open", () => pending.shift()!.promise);
    const connecting = await pane();
    const second = await pane();
    const settled: string[] = [];
    const send = (id: number, s: string) => bridge.emit("term-data", { id, data: text(s) }).then(() => settled.push(s));

    send(7, "stream");
    send(9, "early");
    send(11, "other early");
    await frame();
    await until(() => settled.includes("stream"));
    expect(settled).toEqual(["stream"]);
    expect(streaming.term.output).toBe(CONNECTING + "stream");

    // The second connecting pane gets 11: the first lets go of that terminal's output.
    await act(async () => opens[1].resolve(11));
    await frame();
    await until(() => settled.includes("other early"));
    expect(settled).toEqual(["stream", "other early"]);
    expect(second.term.output).toBe(CONNECTING + "other early");

    await act(async () => opens[0].resolve(9));
    await frame();
    await until(() => settled.includes("early"));
    expect(connecting.term.output).toBe(CONNECTING + "early");
    expect(streaming.term.output).toBe(CONNECTING + "stream");
  });

  it("on the session's end closes it in the core, then reconnects in the same emulator", async () => {
    const ids = [7, 9];
    bridge.on("term_open", () => ids.shift());
    const { term, container, unmount } = await pane();

    bridge.emit("term-data", { id: 7, data: text("bye") });
    bridge.emit("term-exit", { id: 8, code: 0 });
    expect(container.querySelector(".term-bar")).toBeNull();
    bridge.emit("term-exit", { id: 7, code: 0 });
    await settle();
    expect(term.output).toBe(CONNECTING + "bye" + ENDED + HIDE);
    expect(container.querySelector(".term-bar span.muted")?.textContent).toBe("会话已结束");
    expect(closes()).toEqual([7]);
    term.type("ignored");
    bridge.emit("term-data", { id: 7, data: text("late") });

    await click(byText(container, "button.primary", "重新连接"));
    expect(term.output).toBe(CONNECTING + "bye" + ENDED + HIDE + SHOW + RECONNECTING);
    expect(container.querySelector(".term-bar")).toBeNull();
    expect(bridge.callsOf("term_open")).toHaveLength(2);
    expect(bridge.listening("term-data")).toBe(1);
    expect(bridge.listening("term-exit")).toBe(1);
    bridge.emit("term-data", { id: 9, data: text("again") });
    await frame();
    expect(term.output.endsWith(RECONNECTING + "again")).toBe(true);
    expect(bridge.callsOf("term_write")).toEqual([]);

    await unmount();
    expect(closes()).toEqual([7, 9]);
    expect(bridge.listening("term-data") + bridge.listening("term-exit")).toBe(0);
    expect(term.disposed).toBe(true);
    expect(term.subscriptions).toBe(0);
  });

  it("confirms output only once the emulator has parsed it, and settles what is left when removed", async () => {
    bridge.on("term_open", 7);
    const { term, unmount } = await pane();
    term.holdParsing = true;
    const settled: string[] = [];
    const send = (id: number, s: string) => bridge.emit("term-data", { id, data: text(s) }).then(() => settled.push(s));

    send(7, "one");
    send(7, "two");
    send(8, "not mine");
    await settle();
    expect(settled).toEqual(["not mine"]);
    await frame();
    expect(term.output).toBe(CONNECTING + "onetwo");
    await settle();
    expect(settled).toEqual(["not mine"]);  // written, not yet parsed
    term.parseAll();
    await settle();
    expect(settled).toEqual(["not mine", "one", "two"]);

    send(7, "parsing");
    await frame();
    send(7, "waiting");
    await settle();
    await unmount();
    expect(settled).toEqual(["not mine", "one", "two", "parsing", "waiting"]);
  });

  it("stops the cursor blinking once the session has ended or failed to open", async () => {
    bridge.on("term_open", 7);
    const { term, container } = await pane();
    expect(term.options.cursorBlink).toBe(true);
    bridge.emit("term-exit", { id: 7, code: 0 });
    await settle();
    expect(term.options.cursorBlink).toBe(false);
    bridge.on("term_open", () => {
      throw "SSH：connection refused";
    });
    await click(byText(container, "button.primary", "重新连接"));
    expect(term.options.cursorBlink).toBe(false);
  });

  it("shows a failed open in red and in the bar; a signed-out answer only reports it", async () => {
    bridge.on("term_open", () => {
      throw "SSH：connection refused";
    });
    const failed = await pane();
    expect(failed.term.output).toBe(CONNECTING + "\r\n\x1b[31mSSH：connection refused\x1b[0m\r\n" + HIDE);
    expect(failed.container.querySelector(".term-bar span.error")?.textContent).toBe("SSH：connection refused");
    await failed.unmount();

    bridge.on("term_open", () => {
      throw "SIGNED_OUT";
    });
    const signedOut = await pane();
    expect(signedOut.onSignedOut).toHaveBeenCalledTimes(1);
    expect(signedOut.onSignedOut).toHaveBeenCalledWith();
    expect(signedOut.term.output).toBe(CONNECTING);
    expect(signedOut.container.querySelector(".term-bar")).toBeNull();
    await signedOut.unmount();
    expect(closes()).toEqual([]);
  });

  it("closes a session that opens only after the pane was removed, and leaves no listener behind", async () => {
    const open = deferred<number>();
    bridge.on("term_open", () => open.promise);
    const { unmount } = await pane();
    await unmount();
    expect(closes()).toEqual([]);
    await act(async () => open.resolve(4));
    await settle();
    expect(closes()).toEqual([4]);
    expect(bridge.listening("term-data") + bridge.listening("term-exit")).toBe(0);
  });

  it("opens one session when mounted in strict mode", async () => {
    bridge.on("term_open", 3);
    await mount(
      <StrictMode>
        <TerminalPane lease="L1" visible onSignedOut={() => {}} />
      </StrictMode>,
    );
    expect(bridge.callsOf("term_open")).toHaveLength(1);
    expect(bridge.listening("term-data")).toBe(1);
    expect(bridge.listening("term-exit")).toBe(1);
    expect(closes()).toEqual([]);
  });

  it.each<[string, KeyboardEventInit, string, boolean]>([
    ["Command+C with a selection", { metaKey: true }, "sel", false],
    ["Control+Shift+C with a selection", { ctrlKey: true, shiftKey: true }, "sel", false],
    ["Command+Shift+C with a selection", { metaKey: true, shiftKey: true }, "sel", false],
    ["Command+C without a selection", { metaKey: true }, "", true],
    ["Control+C with a selection", { ctrlKey: true }, "sel", true],
  ])("%s", async (_name, mods, selection, handled) => {
    bridge.on("term_open", 7);
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    const { term } = await pane();
    term.selection = selection;
    const key = new KeyboardEvent("keydown", { key: mods.shiftKey ? "C" : "c", ...mods });
    expect(term.keyHandler!(key)).toBe(handled);
    expect(writeText.mock.calls).toEqual(handled ? [] : [["sel"]]);
  });

  it("fits and focuses in the frame after it becomes visible; a hidden pane never fits", async () => {
    bridge.on("term_open", 7);
    const { term, rerender, onSignedOut } = await pane({ visible: false });
    const fit = () => (FitAddonOf(term)?.fits ?? 0);
    const frame = () => act(() => new Promise((r) => setTimeout(r, 50)));
    await frame();
    expect(fit()).toBe(0);
    const focusedBefore = term.focusCount;

    await rerender(<TerminalPane lease="L1" visible onSignedOut={onSignedOut} />);
    await frame();
    expect(fit()).toBe(1);
    expect(term.focusCount).toBe(focusedBefore + 1);
  });

  it("pastes what was last selected in any terminal on a middle click, and stops the web view's own paste", async () => {
    bridge.on("term_open", 7);
    const first = await pane();
    const second = await pane();
    const middle = (term: Terminal, type: string) => {
      const e = new MouseEvent(type, { button: 1, bubbles: true, cancelable: true });
      term.element!.dispatchEvent(e);
      return e.defaultPrevented;
    };

    expect([middle(second.term, "mousedown"), middle(second.term, "mouseup")]).toEqual([true, true]);
    expect(second.term.pasted).toEqual([]); // nothing selected yet

    first.term.select("first words");
    second.term.select("later words");
    first.term.select(""); // a click that clears a selection leaves the last one in place
    middle(first.term, "mousedown");
    middle(first.term, "mouseup");
    expect(first.term.pasted).toEqual(["later words"]);
    const left = new MouseEvent("mouseup", { button: 0, bubbles: true, cancelable: true });
    first.term.element!.dispatchEvent(left);
    expect(left.defaultPrevented).toBe(false);
    expect(first.term.pasted).toEqual(["later words"]);
  });

  it("brings its own menu: copy only with a selection, paste as typed input, select all; Escape only closes it", async () => {
    bridge.on("term_open", 7);
    const { term, container } = await pane();
    const writeText = vi.fn(() => Promise.resolve());
    const readText = vi.fn(() => Promise.resolve("ls -l\n"));
    Object.defineProperty(navigator, "clipboard", { value: { writeText, readText }, configurable: true });
    // A view whose editing command does not paste: the clipboard is read instead.
    const execCommand = document.execCommand;
    document.execCommand = vi.fn(() => false);
    onTestFinished(() => {
      document.execCommand = execCommand;
    });
    const open = async () => {
      const e = new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 });
      await act(async () => term.element!.dispatchEvent(e));
      expect(e.defaultPrevented).toBe(true);
      return [...container.querySelectorAll<HTMLButtonElement>(".term-menu button")];
    };
    const item = (items: HTMLButtonElement[], label: string) => items.find((b) => b.textContent === label);

    let items = await open();
    expect(items.map((b) => b.textContent)).toEqual(["复制", "粘贴", "全选"]);
    expect(item(items, "复制")!.disabled).toBe(true);
    await click(item(items, "全选"));
    expect(term.selection).toBe("everything");
    expect(container.querySelector(".term-menu")).toBeNull();

    items = await open();
    await click(item(items, "复制"));
    expect(writeText).toHaveBeenCalledWith("everything");

    await click(item(await open(), "粘贴"));
    expect(document.execCommand).toHaveBeenCalledWith("paste");
    expect(term.pasted).toEqual(["ls -l\n"]);

    // Escape closes the menu and reaches nothing behind it (the shell would read a key sequence).
    await open();
    const reached = vi.fn();
    term.element!.addEventListener("keydown", reached);
    await act(async () =>
      term.element!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true })),
    );
    expect(container.querySelector(".term-menu")).toBeNull();
    expect(reached).not.toHaveBeenCalled();
  });
});

describe("OutputQueue", () => {
  const bytes = (n: number, fill: number) => new Uint8Array(n).fill(fill);
  const setup = () => {
    const term = new Terminal();
    let drawRequests = 0;
    const queue = new OutputQueue(term as unknown as ConstructorParameters<typeof OutputQueue>[0], () => drawRequests++);
    const confirmed: number[] = [];
    const push = (piece: Uint8Array, tag: number) => queue.push(piece).then(() => confirmed.push(tag));
    const written = () => term.rawWrites.map((w) => (w as Uint8Array).length);
    return { term, queue, confirmed, push, written, drawRequests: () => drawRequests };
  };

  // Every byte the emulator got, in order.
  const join = (parts: Uint8Array[]) => parts.flatMap((p) => [...p]);
  const received = (term: Terminal) => join(term.rawWrites.map((w) => w as Uint8Array));
  const sum = (sizes: number[]) => sizes.reduce((a, b) => a + b, 0);

  it.each([
    ["a lone small piece is written at once and drawn without waiting for a frame", true, [5], [5], 1],
    ["a piece over the prompt size waits for the frame", true, [PROMPT_WRITE + 1], [], 0],
    ["a hidden terminal's piece waits for its turn", false, [5], [], 0],
  ])("%s", async (_name, shown, sizes, atOnce, draws) => {
    const { queue, push, written, drawRequests } = setup();
    queue.visible = shown;
    sizes.forEach((n, i) => push(bytes(n, i), i));
    expect(written()).toEqual(atOnce);
    await until(() => written().length === sizes.length);
    await settle();
    expect(drawRequests()).toBe(draws);
  });

  it("asks for the drawing only once the emulator has parsed the lone piece", async () => {
    const { term, push, drawRequests } = setup();
    term.holdParsing = true;
    push(bytes(3, 1), 1);
    await settle();
    expect(drawRequests()).toBe(0);
    term.parseAll();
    await settle();
    expect(drawRequests()).toBe(1);
  });

  it("while the emulator parses a piece, the next ones wait for the frame and keep their order", async () => {
    const { term, confirmed, push, written } = setup();
    term.holdParsing = true;
    push(bytes(3, 1), 1);
    push(bytes(4, 2), 2);
    push(bytes(5, 3), 3);
    expect(written()).toEqual([3]);
    await frame();
    expect(written()).toEqual([3, 4 + 5]);
    expect(received(term)).toEqual([1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 3]);
    term.parseAll();
    await settle();
    expect(confirmed).toEqual([1, 2, 3]);
  });

  // A flood can come as thousands of tiny pieces (one per packet); one write each made the
  // emulator's cost per write the page's whole work, and nothing was drawn for seconds.
  const tiny = 29;
  const count = 5000;
  it.each([
    [
      "shown: writes of up to the join size",
      true,
      (sizes: number[]) => {
        expect(sizes[0]).toBe(tiny); // the lone first piece, at once
        expect(Math.max(...sizes)).toBeLessThanOrEqual(WRITE_JOIN);
        expect(sizes.length).toBe(1 + Math.ceil(((count - 1) * tiny) / (Math.floor(WRITE_JOIN / tiny) * tiny)));
      },
    ],
    [
      "hidden: slices of the joined share",
      false,
      (sizes: number[]) => {
        expect(Math.max(...sizes)).toBe(HIDDEN_SLICE);
        // A share ends in one short slice at most.
        expect(sizes.length).toBeLessThanOrEqual(Math.ceil((count * tiny) / HIDDEN_SLICE) + Math.ceil((count * tiny) / HIDDEN_SHARE));
      },
    ],
  ])("many short pieces that come together reach the emulator joined (%s), every byte in order", async (_name, shown, check) => {
    const { term, queue, confirmed, push, written } = setup();
    queue.visible = shown;
    const sent = [...Array(count).keys()].map((i) => bytes(tiny, i % 251));
    sent.forEach((b, i) => push(b, i));
    await until(() => sum(written()) === count * tiny);
    await settle();
    check(written());
    expect(received(term)).toEqual(join(sent));
    expect(confirmed).toEqual([...Array(count).keys()]);
  });

  it("a hidden terminal hands over a share at a time, in slices, confirms only that, and the rest once shown", async () => {
    // The turns follow the page's clock, which stands still between the steps here: a busy
    // machine cannot bring the next turn early. The slices of a share follow each other in
    // tasks of their own.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    try {
      const { term, queue, confirmed, push, written } = setup();
      queue.visible = false;
      const piece = HIDDEN_SHARE / 4;
      const sent = [...Array(10).keys()].map((i) => bytes(piece, i));
      sent.forEach((b, i) => push(b, i));
      await act(() => vi.advanceTimersByTimeAsync(HIDDEN_EVERY / 4));
      expect(written()).toEqual([]); // not at the next frame: at its turn
      for (let ms = 0; ms < 10 * HIDDEN_EVERY && written().length === 0; ms++)
        await act(() => vi.advanceTimersByTimeAsync(1));
      await until(() => sum(written()) === HIDDEN_SHARE);
      await until(() => expect(confirmed).toEqual([0, 1, 2, 3]));
      expect(sum(written())).toBe(HIDDEN_SHARE);
      expect(Math.max(...written())).toBeLessThanOrEqual(HIDDEN_SLICE);

      queue.visible = true;
      expect(sum(written())).toBe(10 * piece);
      await until(() => expect(confirmed).toEqual([0, 1, 2, 3, 4, 5, 6, 7, 8, 9]));
      expect(received(term)).toEqual(join(sent));
    } finally {
      vi.useRealTimers();
    }
  });

  it("a hidden terminal's slice follows only once the emulator has parsed the one before; shown, the rest goes at once", async () => {
    const { term, queue, confirmed, push, written } = setup();
    queue.visible = false;
    term.holdParsing = true;
    const sent = [bytes(3 * HIDDEN_SLICE, 1), bytes(HIDDEN_SLICE / 2, 2)];
    sent.forEach((b, i) => push(b, i));
    await until(() => written().length > 0);
    await act(() => new Promise((r) => setTimeout(r, 20)));
    expect(written()).toEqual([HIDDEN_SLICE]);
    term.parseAll();
    await until(() => written().length > 1);
    expect(written()).toEqual([HIDDEN_SLICE, HIDDEN_SLICE]);
    expect(confirmed).toEqual([]);

    queue.visible = true;
    expect(written()).toEqual([HIDDEN_SLICE, HIDDEN_SLICE, HIDDEN_SLICE, HIDDEN_SLICE / 2]);
    term.parseAll();
    await settle();
    expect(confirmed).toEqual([0, 1]);
    expect(received(term)).toEqual(join(sent));
  });

  it("a hidden terminal in a window that gets no frames still takes its output", async () => {
    const frames = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 1);
    try {
      const { queue, confirmed, push, written } = setup();
      queue.visible = false;
      for (let i = 0; i < 6; i++) push(bytes(HIDDEN_SHARE / 2, i), i);
      await until(() => sum(written()) === 3 * HIDDEN_SHARE);
      await settle();
      expect(confirmed).toEqual([0, 1, 2, 3, 4, 5]);
    } finally {
      frames.mockRestore();
    }
  });

  it("a hidden terminal's own line comes after all of its waiting output", () => {
    const { term, queue, push } = setup();
    queue.visible = false;
    for (let i = 0; i < 3; i++) push(bytes(HIDDEN_SHARE, i), i);
    queue.flush("ended");
    expect(term.rawWrites.map((w) => (typeof w === "string" ? w : w.length))).toEqual([
      HIDDEN_SHARE,
      HIDDEN_SHARE,
      HIDDEN_SHARE,
      "ended",
    ]);
  });
});

function FitAddonOf(term: Terminal): FitAddon | undefined {
  return fitAddons.find((f) => f.terminal === term);
}
const fitAddons: FitAddon[] = [];
const originalActivate = FitAddon.prototype.activate;
FitAddon.prototype.activate = function (this: FitAddon, t: Terminal) {
  fitAddons.push(this);
  originalActivate.call(this, t);
};
