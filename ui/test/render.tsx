import { act, ReactElement } from "react";
import { createRoot } from "react-dom/client";

const mounted = new Set<() => Promise<void>>();

/** Unmounts whatever a test left mounted, so that no view of it hears the next test's events. */
export async function cleanup() {
  for (const unmount of [...mounted]) await unmount();
}

/** Mounts a view into the document; `unmount` removes it again. */
export async function mount(element: ReactElement) {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  let gone = false;
  const unmount = async () => {
    if (gone) return;
    gone = true;
    mounted.delete(unmount);
    await act(async () => root.unmount());
    await settle();
  };
  mounted.add(unmount);
  await act(async () => root.render(element));
  await settle();
  return {
    container,
    rerender: (next: ReactElement) => act(async () => root.render(next)),
    unmount,
  };
}

/** Lets every pending bridge answer and the renders it causes run. */
export async function settle() {
  for (let i = 0; i < 5; i++) {
    await act(async () => {
      await new Promise((r) => setTimeout(r, 0));
    });
  }
}

// The clock's own timer: `until` polls in real time also while a test fakes the timers.
const realSetTimeout = globalThis.setTimeout.bind(globalThis);

/**
 * Lets timers, bridge answers, module loads and renders run until `check` holds: it returns
 * anything but false and throws nothing. After `limit` ms the last failure is thrown.
 */
export async function until(check: () => unknown, limit = 5000) {
  const wait = realSetTimeout;
  const end = Date.now() + limit;
  for (;;) {
    let failure: unknown = null;
    try {
      if (check() !== false) return;
    } catch (e) {
      failure = e;
    }
    if (Date.now() > end) throw failure ?? new Error(`still not so after ${limit} ms: ${check}`);
    await act(async () => {
      await new Promise((r) => wait(r, 5));
    });
  }
}

export async function click(el: Element | null | undefined) {
  if (!el) throw new Error("nothing to click");
  await act(async () => {
    (el as HTMLElement).click();
  });
  await settle();
}

/** The element with exactly this text, of the given selector. */
export function byText(root: ParentNode, selector: string, text: string): HTMLElement | undefined {
  return [...root.querySelectorAll<HTMLElement>(selector)].find((el) => el.textContent === text);
}

export async function type(input: HTMLInputElement, value: string) {
  await act(async () => {
    const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}
