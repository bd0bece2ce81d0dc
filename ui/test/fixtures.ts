import { Device } from "../src/api";

// A signed-in account as the portal's "/me" answers it.
export const ME = { team: "Acme", user: { name: "Li Lei", email: "li@acme.test" }, grant: { deviceName: "my-laptop" } };

// An available device record; `extra` overrides single fields.
export function device(leaseId: string, extra: Partial<Device> = {}): Device {
  return {
    leaseId,
    assetNo: `MAC-${leaseId}`,
    model: "Mac mini",
    chip: "M2",
    leaseStatus: "active",
    online: true,
    account: "u",
    available: true,
    reason: null,
    ...extra,
  };
}
