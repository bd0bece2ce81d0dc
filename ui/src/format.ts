const UNITS = ["KB", "MB", "GB", "TB"];

/** A byte count for display: "1023 B", "1.3 KB", "11 KB", "1024 TB". */
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  // toFixed rounds the exact binary value and takes the upper neighbour on a tie, and
  // Math.round rounds halves up: 1.25 gives 1.3 and 10.5 gives 11.
  const shown = value < 10 ? value.toFixed(1) : String(Math.round(value));
  return `${shown} ${UNITS[unit]}`;
}

const TIME_FORMAT = new Intl.DateTimeFormat("zh-CN", {
  year: "numeric",
  month: "numeric",
  day: "numeric",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
  hourCycle: "h23",
});

/** Seconds since 1970 as local date and time, "2024/5/6 05:04:05"; empty for none or 0. */
export function formatTime(seconds: number | null | undefined): string {
  if (!seconds) return "";
  return TIME_FORMAT.format(new Date(seconds * 1000));
}
