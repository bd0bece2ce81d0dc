import { percent, statusText, TransferRow } from "./transfers";

export function TransferList({
  rows,
  onClear,
  onCancel,
}: {
  rows: TransferRow[];
  onClear: () => void;
  onCancel: (id: string) => void;
}) {
  const running = rows.filter((r) => r.state === "running").length;
  return (
    <div className="transfers">
      <div className="transfers-head">
        <strong>传输</strong>
        {running > 0 && <span className="muted small">进行中 {running}</span>}
        <span className="spacer" />
        <button className="link" onClick={onClear}>
          清除已完成
        </button>
      </div>
      {rows.map((row) => (
        <div className="transfer" key={row.id}>
          <span className="dir">{row.direction === "upload" ? "↑" : "↓"}</span>
          <div className="grow">
            <div className="row">
              <span className="ellipsis" title={row.file !== "" ? row.file : row.label}>
                {row.label}
              </span>
              <span className="muted small">{statusText(row)}</span>
            </div>
            {row.state === "failed" ? (
              <div className="error small">{row.error}</div>
            ) : (
              <div className="bar">
                <div className={row.state} style={{ width: `${percent(row)}%` }} />
              </div>
            )}
          </div>
          {row.state === "running" && (
            <button className="link" onClick={() => onCancel(row.id)}>
              取消
            </button>
          )}
        </div>
      ))}
    </div>
  );
}
