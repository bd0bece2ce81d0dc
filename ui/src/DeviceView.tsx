import { lazy, Suspense, useCallback, useState } from "react";
import { Device } from "./api";
import { FilesPane } from "./FilesPane";
// The emulator (most of the page's script) loads with the first terminal, not with the sign-in and
// device list screens.
const TerminalPane = lazy(() => import("./TerminalPane").then((m) => ({ default: m.TerminalPane })));

interface TermTab {
  key: number;
  title: string;
}

type CurrentTab = ({ kind: "term" } & TermTab) | { kind: "files" };

interface Tabs {
  tabs: TermTab[];
  current: CurrentTab;
  nextNumber: number;
  filesMounted: boolean;
}

const FIRST: Tabs = {
  tabs: [{ key: 1, title: "终端 1" }],
  current: { kind: "term", key: 1, title: "终端 1" },
  nextNumber: 2,
  filesMounted: false,
};

function addTerminal(s: Tabs): Tabs {
  const tab = { key: s.nextNumber, title: `终端 ${s.nextNumber}` };
  return { ...s, tabs: [...s.tabs, tab], current: { kind: "term", ...tab }, nextNumber: s.nextNumber + 1 };
}

function closeTerminal(s: Tabs, key: number): Tabs {
  const tabs = s.tabs.filter((t) => t.key !== key);
  let current = s.current;
  if (current.kind === "term" && current.key === key) {
    const last = tabs[tabs.length - 1];
    current = last ? { kind: "term", ...last } : { kind: "files" };
  }
  return { ...s, tabs, current, filesMounted: s.filesMounted || tabs.length === 0 };
}

export function DeviceView({
  device,
  visible,
  onSignedOut,
  onClose,
}: {
  device: Device;
  visible: boolean;
  onSignedOut: () => void;
  onClose: () => void;
}) {
  const [state, setState] = useState<Tabs>(FIRST);
  const { tabs, current } = state;
  const isCurrent = (key: number) => current.kind === "term" && current.key === key;
  // The password card's way to a shell: the rightmost terminal, or a new one.
  const openTerminal = useCallback(
    () =>
      setState((s) => {
        const last = s.tabs[s.tabs.length - 1];
        return last ? { ...s, current: { kind: "term", ...last } } : addTerminal(s);
      }),
    [],
  );

  return (
    <div className="device" style={{ display: visible ? "flex" : "none" }}>
      <div className="tabs">
        <span className="device-name" title={`${device.account ?? ""}@${device.assetNo ?? ""}`}>
          {device.assetNo}
        </span>
        {tabs.map((tab) => (
          <div
            key={tab.key}
            className={isCurrent(tab.key) ? "tab active" : "tab"}
            onClick={() => setState((s) => ({ ...s, current: { kind: "term", ...tab } }))}
          >
            {tab.title}
            <button
              className="x"
              title="关闭终端"
              onClick={(e) => {
                e.stopPropagation();
                setState((s) => closeTerminal(s, tab.key));
              }}
            >
              ×
            </button>
          </div>
        ))}
        <button className="tab add" title="新终端" onClick={() => setState(addTerminal)}>
          +
        </button>
        <div
          className={current.kind === "files" ? "tab active" : "tab"}
          onClick={() => setState((s) => ({ ...s, filesMounted: true, current: { kind: "files" } }))}
        >
          文件
        </div>
        <span className="spacer" />
        <button className="link" title="断开这台设备" onClick={onClose}>
          断开
        </button>
      </div>
      <div className="tab-body">
        <Suspense fallback={null}>
          {tabs.map((tab) => (
            <TerminalPane
              key={tab.key}
              lease={device.leaseId}
              visible={visible && isCurrent(tab.key)}
              onSignedOut={onSignedOut}
            />
          ))}
        </Suspense>
        {state.filesMounted && (
          <FilesPane
            lease={device.leaseId}
            visible={visible && current.kind === "files"}
            onSignedOut={onSignedOut}
            onOpenTerminal={openTerminal}
          />
        )}
      </div>
    </div>
  );
}
