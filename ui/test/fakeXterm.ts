// Stand-ins for the terminal emulator and its fit add-on. Output is decoded the way the real
// emulator does it: bytes as a UTF-8 stream, so a character split between writes joins up.

type Listener<T> = (value: T) => void;

function emitter<T>() {
  const listeners = new Set<Listener<T>>();
  return {
    on(listener: Listener<T>) {
      listeners.add(listener);
      return { dispose: () => listeners.delete(listener) };
    },
    fire(value: T) {
      for (const l of [...listeners]) l(value);
    },
    get size() {
      return listeners.size;
    },
  };
}

export class Terminal {
  static instances: Terminal[] = [];

  cols = 80;
  rows = 24;
  options: Record<string, unknown>;
  element: HTMLElement | null = null;
  disposed = false;
  focusCount = 0;
  selection = "";
  output = "";
  rawWrites: Array<string | Uint8Array> = [];
  keyHandler: ((e: KeyboardEvent) => boolean) | null = null;
  private decoder = new TextDecoder();
  private data = emitter<string>();
  private resize = emitter<{ cols: number; rows: number }>();
  private selectionChange = emitter<void>();

  constructor(options: Record<string, unknown> = {}) {
    this.options = options;
    Terminal.instances.push(this);
  }

  loadAddon(addon: { activate(t: Terminal): void }) {
    addon.activate(this);
  }
  open(el: HTMLElement) {
    this.element = el;
  }
  write(data: string | Uint8Array, parsed?: () => void) {
    this.rawWrites.push(data);
    this.output += typeof data === "string" ? data : this.decoder.decode(data, { stream: true });
    if (!parsed) return;
    if (this.holdParsing) this.unparsed.push(parsed);
    else queueMicrotask(parsed);
  }
  /** While set, write callbacks wait for `parseAll`, as if the emulator were busy. */
  holdParsing = false;
  private unparsed: Array<() => void> = [];
  parseAll() {
    for (const parsed of this.unparsed.splice(0)) parsed();
  }
  onData(listener: Listener<string>) {
    return this.data.on(listener);
  }
  onResize(listener: Listener<{ cols: number; rows: number }>) {
    return this.resize.on(listener);
  }
  onSelectionChange(listener: Listener<void>) {
    return this.selectionChange.on(listener);
  }
  attachCustomKeyEventHandler(handler: (e: KeyboardEvent) => boolean) {
    this.keyHandler = handler;
  }
  hasSelection() {
    return this.selection !== "";
  }
  getSelection() {
    return this.selection;
  }
  focus() {
    this.focusCount++;
  }
  pasted: string[] = [];
  paste(text: string) {
    this.pasted.push(text);
  }
  selectAll() {
    this.selection = "everything";
  }
  dispose() {
    this.disposed = true;
  }

  // Test controls.
  select(text: string) {
    this.selection = text;
    this.selectionChange.fire();
  }
  type(text: string) {
    this.data.fire(text);
  }
  resizeTo(cols: number, rows: number) {
    this.cols = cols;
    this.rows = rows;
    this.resize.fire({ cols, rows });
  }
  get subscriptions() {
    return this.data.size + this.resize.size;
  }
}

export class FitAddon {
  fits = 0;
  terminal: Terminal | null = null;
  activate(t: Terminal) {
    this.terminal = t;
  }
  fit() {
    this.fits++;
  }
  dispose() {}
}
