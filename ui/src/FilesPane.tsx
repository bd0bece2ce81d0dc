import { MouseEvent, useCallback, useEffect, useMemo, useRef, useState } from "react";
import { commandApi, Direction, Entry, errorText, PASSWORD_CHANGE, SIGNED_OUT } from "./api";
import { confirmDialog, listen, onDragDropEvent, openDialog, Unlisten } from "./bridge";
import {
  address,
  breadcrumbs,
  deleteQuestion,
  parentPath,
  Selection,
  selectRow,
  shownEntries,
  Sort,
  SortKey,
} from "./files";
import { FileTable } from "./FileTable";
import {
  addRow,
  applyDone,
  applyProgress,
  DonePayload,
  markFailed,
  newRow,
  nextTransferId,
  ProgressPayload,
  TransferRow,
} from "./transfers";
import { TransferList } from "./TransferList";

const NO_SELECTION: Selection = { selection: new Set(), anchorIndex: null };
const STILL_PASSWORD = "仍需修改密码：请在终端中按提示完成修改。";
const NOT_TEXT_FOLDER = "无法打开该文件夹：它的名称不是有效的 UTF-8 文本（仍可下载或删除它）。";
const PASSWORD_HELP =
  "这是该 Mac 账户的首次登录，macOS 要求先设置新密码，之后才能使用文件管理。请在终端中按提示操作：先输入当前（初始）密码，再输入两次新密码。初始密码可在门户设备页“查看连接方式与密码”中查看。";

export function FilesPane({
  lease,
  visible,
  onSignedOut,
  onOpenTerminal,
}: {
  lease: string;
  visible: boolean;
  onSignedOut: () => void;
  onOpenTerminal: () => void;
}) {
  const [passwordMode, setPasswordMode] = useState(false);
  const [checking, setChecking] = useState(false);
  const [currentPath, setCurrentPath] = useState<string | null>(null);
  const [entries, setEntries] = useState<Entry[]>([]);
  const [loading, setLoading] = useState(false);
  const [errorMessage, setErrorMessage] = useState<string | null>(null);
  const [picked, setPicked] = useState<Selection>(NO_SELECTION);
  const [sort, setSort] = useState<Sort>({ key: "name", asc: true });
  const [showHidden, setShowHidden] = useState(false);
  const [newFolderName, setNewFolderName] = useState<string | null>(null);
  const [transferRows, setTransferRows] = useState<TransferRow[]>([]);
  const [dragHover, setDragHover] = useState(false);

  // The folder shown now, for handlers that outlive one drawing (the drop, the refresh after
  // an upload). loadFolder also moves it the moment a new folder is taken, before the redraw.
  const currentPathRef = useRef(currentPath);
  currentPathRef.current = currentPath;
  const checkingRef = useRef(false);
  // True while a deletion's count or question is pending.
  const askingRef = useRef(false);
  // Transfers whose start has not answered yet, and those of them cancelled meanwhile.
  const starting = useRef(new Set<string>());
  const cancelWhenStarted = useRef(new Set<string>());
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  /** Settles like `p` while the pane is mounted; never, once it is gone. */
  const guard = <T,>(p: Promise<T>): Promise<T> =>
    new Promise<T>((resolve, reject) => {
      p.then(
        (v) => alive.current && resolve(v),
        (e) => alive.current && reject(e),
      );
    });

  const handleFailure = (e: unknown) => {
    const text = errorText(e);
    if (text === SIGNED_OUT) {
      onSignedOut();
      return;
    }
    if (text === PASSWORD_CHANGE) {
      setPasswordMode(true);
      return;
    }
    setErrorMessage(text);
  };

  const loadFolder = async (path: string) => {
    setLoading(true);
    setErrorMessage(null);
    try {
      const list = await guard(commandApi.list(lease, path));
      currentPathRef.current = path;
      setEntries(list);
      setCurrentPath(path);
      setPicked(NO_SELECTION);
    } catch (e) {
      handleFailure(e);
    }
    setLoading(false);
  };

  const openHome = async () => {
    let home: string;
    try {
      home = await guard(commandApi.home(lease));
    } catch (e) {
      handleFailure(e);
      return;
    }
    setPasswordMode(false);
    await loadFolder(home);
  };

  const createFolder = async () => {
    const name = (newFolderName ?? "").trim();
    setNewFolderName(null);
    const dir = currentPath;
    if (name === "" || dir === null) return;
    try {
      await guard(commandApi.mkdir(lease, dir, name));
    } catch (e) {
      handleFailure(e);
      return;
    }
    await loadFolder(dir);
  };

  const deleteSelected = async () => {
    const paths = [...picked.selection];
    const folder = currentPath;
    // A count (of a large tree it takes seconds) or a question already under way answers this press.
    if (paths.length === 0 || folder === null || askingRef.current) return;
    askingRef.current = true;
    let failure: { error: unknown } | null = null;
    try {
      let yes: boolean;
      try {
        const [files, folders] = await guard(commandApi.count(lease, paths));
        yes = await guard(
          confirmDialog(deleteQuestion(shownPaths(paths), files, folders), {
            title: "删除",
            kind: "warning",
            okLabel: "删除",
            cancelLabel: "取消",
          }),
        );
      } finally {
        askingRef.current = false;
      }
      if (!yes) return;
      setLoading(true);
      await guard(commandApi.remove(lease, paths));
    } catch (e) {
      failure = { error: e };
    }
    await loadFolder(folder);
    if (failure) handleFailure(failure.error);
  };

  const recheckPassword = async () => {
    // A re-check that is already under way answers for this one too.
    if (checkingRef.current) return;
    checkingRef.current = true;
    setChecking(true);
    try {
      const ready = await guard(commandApi.recheck(lease));
      if (ready) await openHome();
      else setErrorMessage(STILL_PASSWORD);
    } catch (e) {
      handleFailure(e);
    }
    checkingRef.current = false;
    setChecking(false);
  };

  const startTransfer = async (direction: Direction, sources: string[], target: string, shown = sources) => {
    if (sources.length === 0) return;
    const id = nextTransferId();
    setTransferRows((rows) => addRow(rows, newRow(id, direction, shown, target)));
    starting.current.add(id);
    try {
      await guard(commandApi.transfer(id, lease, direction, sources, target));
      // The core records a transfer only just before it answers: a cancel pressed while it was
      // still connecting found nothing to stop, so it goes again now.
      if (cancelWhenStarted.current.has(id)) commandApi.cancelTransfer(id).catch(() => {});
    } catch (e) {
      const text = errorText(e);
      if (text === SIGNED_OUT) {
        onSignedOut();
        return;
      }
      setTransferRows((rows) => markFailed(rows, id, text));
    } finally {
      starting.current.delete(id);
      cancelWhenStarted.current.delete(id);
    }
  };
  const cancelTransfer = (id: string) => {
    if (starting.current.has(id)) cancelWhenStarted.current.add(id);
    commandApi.cancelTransfer(id).catch(() => {});
  };
  const startTransferRef = useRef(startTransfer);
  startTransferRef.current = startTransfer;

  const uploadByDialog = async (folders: boolean) => {
    const target = currentPath;
    if (target === null) return;
    let answer: string | string[] | null;
    try {
      answer = await guard(
        openDialog({ multiple: true, directory: folders, title: folders ? "选择要上传的文件夹" : "选择要上传的文件" }),
      );
    } catch {
      return;
    }
    if (answer === null) return;
    await startTransfer("upload", typeof answer === "string" ? [answer] : answer, target);
  };

  const downloadSelected = async () => {
    const sources = [...picked.selection];
    if (sources.length === 0) return;
    let answer: string | string[] | null;
    try {
      answer = await guard(openDialog({ multiple: false, directory: true, title: "下载到" }));
    } catch {
      return;
    }
    if (typeof answer !== "string") return;
    await startTransfer("download", sources, answer, shownPaths(sources));
  };

  // Start: the home folder, once.
  useEffect(() => {
    openHome();
  }, []);

  // Coming back to the card checks again by itself.
  useEffect(() => {
    if (visible && passwordMode) recheckPassword();
  }, [visible]);

  // Transfer events for the whole life of the pane; each pane updates only its own rows.
  useEffect(() => {
    let ended = false;
    const unlistens: Unlisten[] = [];
    const subscribe = async <T,>(event: string, apply: (rows: TransferRow[], payload: T) => TransferRow[]) => {
      try {
        const unlisten = await listen<T>(event, ({ payload }) => setTransferRows((rows) => apply(rows, payload)));
        if (ended) unlisten();
        else unlistens.push(unlisten);
      } catch {
        // Without the subscription the rows stay as started; nothing else depends on it.
      }
    };
    subscribe<ProgressPayload>("transfer-progress", applyProgress);
    subscribe<DonePayload>("transfer-done", applyDone);
    return () => {
      ended = true;
      for (const unlisten of unlistens) unlisten();
    };
  }, []);

  // Local files dragged over the window, only while this pane is shown.
  useEffect(() => {
    if (!visible) return;
    let ended = false;
    let unlisten: Unlisten | null = null;
    onDragDropEvent(({ payload }) => {
      if (payload.type === "enter" || payload.type === "over") setDragHover(true);
      else if (payload.type === "leave") setDragHover(false);
      else if (payload.type === "drop") {
        setDragHover(false);
        const folder = currentPathRef.current;
        if (folder !== null && payload.paths && payload.paths.length > 0) {
          startTransferRef.current("upload", payload.paths, folder);
        }
      }
    }).then(
      (u) => {
        if (ended) u();
        else unlisten = u;
      },
      () => {},
    );
    return () => {
      ended = true;
      unlisten?.();
    };
  }, [visible, lease, onSignedOut]);

  // An ended upload into the folder shown brings the listing up to date.
  const finishedCount = transferRows.filter((r) => r.state !== "running").length;
  useEffect(() => {
    const folder = currentPathRef.current;
    if (folder === null) return;
    if (!transferRows.some((r) => r.state !== "running" && r.direction === "upload" && r.dir === folder)) return;
    guard(commandApi.list(lease, folder)).then(
      (list) => {
        // The user may have gone to another folder meanwhile: its rows must not be replaced
        // by those of the folder uploaded into.
        if (currentPathRef.current === folder) setEntries(list);
      },
      () => {},
    );
  }, [finishedCount]);

  const shown = useMemo(() => shownEntries(entries, sort, showHidden), [entries, sort, showHidden]);
  // The paths to show for selected addresses.
  const shownPaths = (addresses: readonly string[]) => {
    const paths = new Map(entries.map((e) => [address(e), e.path]));
    return addresses.map((a) => paths.get(a) ?? a);
  };
  const shownRef = useRef(shown);
  shownRef.current = shown;

  const onSelect = useCallback((e: MouseEvent, index: number) => {
    const rows = shownRef.current;
    setPicked((s) => selectRow(s, rows, e, index));
  }, []);
  const loadFolderRef = useRef(loadFolder);
  loadFolderRef.current = loadFolder;
  const onOpen = useCallback((entry: Entry) => {
    if (!entry.isDir) return;
    // Its path shows U+FFFD and may be another folder's: it is reached only through its
    // address, which the folder path above the table cannot be built from.
    if (entry.rawPath != null) setErrorMessage(NOT_TEXT_FOLDER);
    else loadFolderRef.current(entry.path);
  }, []);

  const onSort = useCallback(
    (key: SortKey) => setSort((s) => (s.key === key ? { key, asc: !s.asc } : { key, asc: true })),
    [],
  );

  const display = { display: visible ? "flex" : "none" };

  if (passwordMode) {
    return (
      <div className="files" style={display}>
        <div className="center">
          <div className="card narrow">
            <h3>请先修改初始密码</h3>
            <p>{PASSWORD_HELP}</p>
            <p className="muted small">新密码也用于在 Mac 上登录和远程桌面，请妥善保管。</p>
            {errorMessage !== null && <p className="error small">{errorMessage}</p>}
            <button className="primary" onClick={onOpenTerminal}>
              打开终端修改密码
            </button>
            <button disabled={checking} onClick={recheckPassword}>
              {checking ? "正在检查…" : "我已修改，重试"}
            </button>
          </div>
        </div>
      </div>
    );
  }

  const noFolder = currentPath === null;
  const nothingPicked = picked.selection.size === 0;

  return (
    <div className={dragHover ? "files dropping" : "files"} style={display}>
      <div className="toolbar">
        <button title="上一级" disabled={noFolder || currentPath === "/"} onClick={() => loadFolder(parentPath(currentPath!))}>
          ↑
        </button>
        <button title="刷新" disabled={noFolder} onClick={() => loadFolder(currentPath!)}>
          ⟳
        </button>
        <div className="crumbs" title={currentPath ?? undefined}>
          {currentPath !== null &&
            breadcrumbs(currentPath).map((crumb, i) => (
              <span key={crumb.path}>
                {i >= 2 && <span className="muted">/</span>}
                <a
                  href="#"
                  onClick={(e) => {
                    e.preventDefault();
                    loadFolder(crumb.path);
                  }}
                >
                  {crumb.name}
                </a>
              </span>
            ))}
        </div>
        <button disabled={noFolder} onClick={() => setNewFolderName("")}>
          新建文件夹
        </button>
        <button disabled={noFolder} onClick={() => uploadByDialog(false)}>
          上传文件
        </button>
        <button disabled={noFolder} onClick={() => uploadByDialog(true)}>
          上传文件夹
        </button>
        <button disabled={nothingPicked} onClick={downloadSelected}>
          下载
        </button>
        <button className="danger" disabled={nothingPicked} onClick={deleteSelected}>
          删除
        </button>
      </div>
      {errorMessage !== null && (
        <div className="banner error">
          <span>{errorMessage}</span>
          <button className="link" onClick={() => setErrorMessage(null)}>
            关闭
          </button>
        </div>
      )}
      {newFolderName !== null && (
        <form
          className="banner"
          onSubmit={(e) => {
            e.preventDefault();
            createFolder();
          }}
        >
          新文件夹名称：
          <input autoFocus value={newFolderName} onChange={(e) => setNewFolderName(e.target.value)} />
          <button type="submit" className="primary">
            创建
          </button>
          <button type="button" onClick={() => setNewFolderName(null)}>
            取消
          </button>
        </form>
      )}
      <FileTable
        rows={shown}
        selection={picked.selection}
        sort={sort}
        onSort={onSort}
        onSelect={onSelect}
        onOpen={onOpen}
        loading={loading}
        empty={!loading && !noFolder && shown.length === 0}
      />
      <div className="statusbar">
        <span className="muted small">
          {shown.length} 项{picked.selection.size > 0 && `，已选 ${picked.selection.size} 项`}
        </span>
        <label className="small">
          <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} /> 显示隐藏文件
        </label>
      </div>
      {transferRows.length > 0 && (
        <TransferList
          rows={transferRows}
          onClear={() => setTransferRows((rows) => rows.filter((r) => r.state === "running"))}
          onCancel={cancelTransfer}
        />
      )}
      {dragHover && <div className="drop-hint">松开以上传到当前文件夹</div>}
    </div>
  );
}
