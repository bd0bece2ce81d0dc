import { memo, MouseEvent, useLayoutEffect, useRef, useState } from "react";
import { Entry } from "./api";
import { address, Sort, SortKey } from "./files";
import { formatBytes, formatTime } from "./format";

const COLUMNS: Array<{ key: SortKey; label: string; className?: string }> = [
  { key: "name", label: "名称" },
  { key: "size", label: "大小", className: "num" },
  { key: "mtime", label: "修改时间", className: "time" },
];

// Folders up to this many rows are drawn whole. Larger ones draw the rows in view and a margin
// around them, with gap rows standing in for the rest: a table of 10,000 rows takes WebKit
// close to two seconds to lay out.
export const WINDOW_FROM = 1000;
const MARGIN = 40;
const GUESSED_ROW_HEIGHT = 26;

interface RowProps {
  entry: Entry;
  index: number;
  selected: boolean;
  onSelect: (e: MouseEvent, index: number) => void;
  onOpen: (entry: Entry) => void;
}

// Rows only redraw when their entry, position or selected state changes.
const Row = memo(function Row({ entry, index, selected, onSelect, onOpen }: RowProps) {
  return (
    <tr className={selected ? "sel" : undefined} onClick={(e) => onSelect(e, index)} onDoubleClick={() => onOpen(entry)}>
      <td>
        <span className="icon">{entry.isDir ? "📁" : "📄"}</span>
        {entry.name}
        {entry.isLink && <span className="muted small"> ↪</span>}
      </td>
      <td className="num">{entry.isDir ? "" : formatBytes(entry.size)}</td>
      <td className="time">{formatTime(entry.mtime)}</td>
    </tr>
  );
});

function Gap({ height }: { height: number }) {
  if (height <= 0) return null;
  return (
    <tr className="gap">
      <td colSpan={3} style={{ height }} />
    </tr>
  );
}

interface Span {
  first: number;
  last: number;
}

// The window moves in steps of STEP rows, so that a scroll redraws the table only every few
// frames, and always covers the rows in view with MARGIN rows around them.
const STEP = 20;

function span(count: number, scrollTop: number, viewHeight: number, rowHeight: number): Span {
  if (count <= WINDOW_FROM) return { first: 0, last: count };
  const top = Math.floor(Math.floor(scrollTop / rowHeight) / STEP) * STEP;
  // Without a height yet (hidden, not laid out) a generous screenful is drawn.
  const inView = viewHeight > 0 ? Math.ceil(viewHeight / rowHeight) : 60;
  return { first: Math.max(0, top - MARGIN), last: Math.min(count, top + STEP + inView + MARGIN) };
}

export const FileTable = memo(function FileTable({
  rows,
  selection,
  sort,
  onSort,
  onSelect,
  onOpen,
  loading,
  empty,
}: {
  rows: Entry[];
  selection: ReadonlySet<string>;
  sort: Sort;
  onSort: (key: SortKey) => void;
  onSelect: (e: MouseEvent, index: number) => void;
  onOpen: (entry: Entry) => void;
  loading: boolean;
  empty: boolean;
}) {
  const wrapRef = useRef<HTMLDivElement>(null);
  const bodyRef = useRef<HTMLTableSectionElement>(null);
  const [view, setView] = useState({ top: 0, height: 0 });
  const [rowHeight, setRowHeight] = useState(GUESSED_ROW_HEIGHT);
  const windowed = rows.length > WINDOW_FROM;
  const { first, last } = span(rows.length, view.top, view.height, rowHeight);
  const current = useRef({ first, last, count: rows.length, rowHeight });
  current.current = { first, last, count: rows.length, rowHeight };

  // Takes the scroll position and height only when they move the window.
  const measure = () => {
    const el = wrapRef.current;
    if (!el) return;
    const c = current.current;
    const next = span(c.count, el.scrollTop, el.clientHeight, c.rowHeight);
    if (next.first === c.first && next.last === c.last) return;
    setView({ top: el.scrollTop, height: el.clientHeight });
  };

  // The pitch of the rows drawn, so that the gaps match the rows they stand for: the mean over
  // the whole run (single rows may come out a pixel apart from it, after a tall gap above all),
  // taken once per listing. A pitch taken anew at every window could move the window, which
  // gives another pitch, and so on without end.
  const pitchFor = useRef<readonly Entry[] | null>(null);
  useLayoutEffect(() => {
    if (!windowed || pitchFor.current === rows) return;
    const drawn = bodyRef.current?.querySelectorAll<HTMLElement>("tr:not(.gap)");
    if (!drawn || drawn.length < 2) return;
    const extent = drawn[drawn.length - 1].getBoundingClientRect().top - drawn[0].getBoundingClientRect().top;
    const pitch = extent / (drawn.length - 1);
    // Not laid out (the pane is hidden): try again at the next drawing.
    if (!(pitch > 0)) return;
    pitchFor.current = rows;
    if (Math.abs(pitch - rowHeight) > 0.01) setRowHeight(pitch);
  });

  useLayoutEffect(() => {
    const el = wrapRef.current!;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  // A new listing keeps the scroll position the last one left (or the browser clamped): the
  // window follows the position, not the one the last scroll event saw.
  useLayoutEffect(measure, [rows]);

  return (
    // Focusable, so that a click into the table makes it the target of the scrolling keys: the
    // web view would otherwise scroll from the clicked row, which a large folder's window may
    // have taken out of the page since.
    <div className="table-wrap" tabIndex={-1} ref={wrapRef} onScroll={windowed ? measure : undefined}>
      <table>
        <thead>
          <tr>
            {COLUMNS.map((c) => (
              <th key={c.key} className={c.className} onClick={() => onSort(c.key)}>
                {c.label}
                {sort.key === c.key ? (sort.asc ? " ▲" : " ▼") : ""}
              </th>
            ))}
          </tr>
        </thead>
        <tbody ref={bodyRef}>
          <Gap height={first * rowHeight} />
          {rows.slice(first, last).map((entry, i) => (
            <Row
              // A listing may hold two entries of one path (or one address, from a server that
              // repeats a name): the position tells every row apart.
              key={first + i}
              entry={entry}
              index={first + i}
              selected={selection.has(address(entry))}
              onSelect={onSelect}
              onOpen={onOpen}
            />
          ))}
          <Gap height={(rows.length - last) * rowHeight} />
        </tbody>
      </table>
      {loading && <div className="overlay muted">加载中…</div>}
      {empty && <p className="muted pad">空文件夹（可把文件拖到这里上传）</p>}
    </div>
  );
});
