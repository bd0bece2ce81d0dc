import { afterEach, vi } from "vitest";
import { cleanup } from "./render";

// The emulator and its fit add-on need a real layout engine: the tests use stand-ins that
// record what the pane does with them (see fakeXterm.ts).
vi.mock("@xterm/xterm", () => import("./fakeXterm"));
vi.mock("@xterm/addon-fit", () => import("./fakeXterm"));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

class NoResizeObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
}
if (!("ResizeObserver" in globalThis)) {
  (globalThis as { ResizeObserver?: unknown }).ResizeObserver = NoResizeObserver;
}

afterEach(async () => {
  await cleanup();
  document.body.innerHTML = "";
});
