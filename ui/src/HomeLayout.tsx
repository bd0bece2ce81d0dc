import { useCallback, useEffect, useRef, useState } from "react";
import { commandApi, Device, errorText, SIGNED_OUT } from "./api";
import { DeviceView } from "./DeviceView";

const REFRESH_MS = 30000;

// The account record is the portal's own JSON, passed through unchecked: read it with care so
// that a missing or odd member shows as empty instead of breaking the window.
function member(value: unknown, key: string): unknown {
  return value !== null && typeof value === "object" ? (value as Record<string, unknown>)[key] : undefined;
}

function shown(value: unknown): string {
  return typeof value === "string" || typeof value === "number" ? String(value) : "";
}

function dotClass(d: Device): string {
  if (d.available) return "dot on";
  return d.online ? "dot warn" : "dot off";
}

function secondLine(d: Device): string {
  if (!d.available) return d.reason ?? "";
  return [d.model, d.chip].filter((part) => typeof part === "string" && part !== "").join(" · ");
}

export function HomeLayout({
  me,
  onSignedOut,
  onSignOut,
}: {
  me: unknown;
  onSignedOut: () => void;
  onSignOut: () => void;
}) {
  const [deviceList, setDeviceList] = useState<Device[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [selectedLease, setSelectedLease] = useState<string | null>(null);
  const [openedLeases, setOpenedLeases] = useState<string[]>([]);
  // Answers that come back after the layout is gone change nothing.
  const alive = useRef(false);

  const loadDevices = useCallback(() => {
    commandApi.devices().then(
      (list) => {
        if (!alive.current) return;
        setDeviceList(list);
        setLoadError(null);
      },
      (e) => {
        if (!alive.current) return;
        const text = errorText(e);
        if (text === SIGNED_OUT) onSignedOut();
        else setLoadError(text);
      },
    );
  }, [onSignedOut]);

  useEffect(() => {
    alive.current = true;
    loadDevices();
    const timer = setInterval(loadDevices, REFRESH_MS);
    return () => {
      alive.current = false;
      clearInterval(timer);
    };
  }, [loadDevices]);

  const selectDevice = (d: Device) => {
    setSelectedLease(d.leaseId);
    if (d.available) setOpenedLeases((opened) => (opened.includes(d.leaseId) ? opened : [...opened, d.leaseId]));
  };

  const closeDevice = (d: Device) => {
    commandApi.disconnect(d.leaseId).catch(() => {});
    setOpenedLeases((opened) => opened.filter((lease) => lease !== d.leaseId));
    setSelectedLease(null);
  };

  const selected = deviceList?.find((d) => d.leaseId === selectedLease) ?? null;
  const user = member(me, "user");
  const name = member(user, "name");
  const who = name === null || name === undefined ? member(user, "email") : name;

  return (
    <div className="layout">
      <aside>
        <div className="side-head">
          <strong>{shown(member(me, "team"))}</strong>
          <span className="muted small">{shown(who)}</span>
        </div>
        <div className="side-title">
          设备
          <button className="link" title="刷新" onClick={loadDevices}>
            刷新
          </button>
        </div>
        {loadError !== null && <p className="error small pad">{loadError}</p>}
        {deviceList === null && <p className="muted pad">加载中…</p>}
        {deviceList !== null && deviceList.length === 0 && <p className="muted pad small">没有可访问的设备。</p>}
        <ul className="devices">
          {(deviceList ?? []).map((d) => (
            <li
              key={d.leaseId}
              className={d.leaseId === selectedLease ? "active" : undefined}
              tabIndex={0}
              onClick={() => selectDevice(d)}
              onKeyDown={(e) => {
                if (e.key !== "Enter" && e.key !== " ") return;
                e.preventDefault();
                selectDevice(d);
              }}
            >
              <span className={dotClass(d)} />
              <div>
                <div>{d.assetNo}</div>
                <div className="muted small">{secondLine(d)}</div>
              </div>
            </li>
          ))}
        </ul>
        <div className="side-foot">
          <span className="muted small">本机：{shown(member(member(me, "grant"), "deviceName"))}</span>
          <button className="link" onClick={onSignOut}>
            退出登录
          </button>
        </div>
      </aside>
      <main>
        {selected === null && <div className="center muted">在左侧选择一台设备。</div>}
        {selected !== null && !selected.available && (
          <div className="center">
            <div className="card narrow">
              <h3>{selected.assetNo}</h3>
              <p>{selected.reason}</p>
            </div>
          </div>
        )}
        {(deviceList ?? [])
          .filter((d) => openedLeases.includes(d.leaseId))
          .map((d) => (
            <DeviceView
              key={d.leaseId}
              device={d}
              visible={d.leaseId === selectedLease && d.available}
              onSignedOut={onSignedOut}
              onClose={() => closeDevice(d)}
            />
          ))}
      </main>
    </div>
  );
}
