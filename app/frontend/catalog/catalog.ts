// The outside voice catalogue's rules without the screen: the search field, the paged search that
// drops late replies, the import job (prepare, read, convert in a worker, write back, commit or
// cancel) and the texts and analytics codes of its failures.

export type Invoke = <T = unknown>(name: string, args?: unknown, options?: unknown) => Promise<T>;

export interface CatalogItem {
  catalogId: string;
  slug?: string;
  suggestedName: string;
  creator: { name: string; slug?: string };
  framework: { family?: string; version?: string };
  languages: string[];
  license: { label: string; url?: string };
  pageUrl: string;
  import: { state: "ready" | "check_required" | "unavailable"; reasonCode?: string | null };
  searchText?: string;
}

export interface SearchReply {
  items: CatalogItem[];
  nextCursor: string | null;
  stale: boolean;
}

const errorText = (error: unknown): string => (error instanceof Error ? error.message : typeof error === "string" ? error : String(error));

export const QUERY_LIMIT = 80;

// The accepted query, or an error key when it cannot be searched ("" browses).
export function normaliseQuery(field: string): { query: string } | { error: string } {
  const query = field.trim().replace(/\s+/g, " ");
  if (query.length === 1 || query.length > QUERY_LIMIT) return { error: "catalog.errors.invalidRequest" };
  return { query };
}

// The build has no catalogue host and no saved catalogue: there is nothing to search or retry.
export const CATALOG_UNAVAILABLE_KEY = "catalog.errors.unavailable";

export function searchErrorKey(error: unknown): string {
  const text = errorText(error);
  if (text.includes("VOCARIUM_CATALOG_RATE_LIMITED")) return "catalog.errors.rateLimited";
  if (text.includes("VOCARIUM_CATALOG_INVALID_REQUEST")) return "catalog.errors.invalidRequest";
  if (text.includes("VOCARIUM_CATALOG_INCOMPATIBLE")) return "catalog.errors.incompatible";
  if (text.includes("VOCARIUM_CATALOG_UNAVAILABLE")) return CATALOG_UNAVAILABLE_KEY;
  return "catalog.errors.offline";
}

export interface PagerState {
  items: CatalogItem[];
  nextCursor: string | null;
  stale: boolean;
  loading: boolean;
  loadingMore: boolean;
  error: string | null;
}

export const EMPTY_PAGER: PagerState = { items: [], nextCursor: null, stale: false, loading: false, loadingMore: false, error: null };

// Pages of one search at a time: a reply that arrives after a newer request is dropped.
export class CatalogPager {
  private counter = 0;
  state: PagerState = EMPTY_PAGER;

  constructor(
    private readonly invoke: Invoke,
    private readonly onChange: (state: PagerState) => void,
  ) {}

  private set(patch: Partial<PagerState>): void {
    this.state = { ...this.state, ...patch };
    this.onChange(this.state);
  }

  async load(query: string, cursor: string | null = null): Promise<void> {
    const mine = ++this.counter;
    this.set(cursor ? { loadingMore: true, error: null } : { loading: true, nextCursor: null, error: null });
    try {
      const reply = await this.invoke<SearchReply>("search_vocarium_catalog", { query: query || null, cursor, limit: 30 });
      if (mine !== this.counter) return;
      const items = Array.isArray(reply?.items) ? reply.items : [];
      this.set({
        items: cursor ? [...this.state.items, ...items] : items,
        nextCursor: reply?.nextCursor ?? null,
        stale: !!reply?.stale,
        loading: false,
        loadingMore: false,
      });
    } catch (error) {
      if (mine !== this.counter) return;
      const failed = { error: searchErrorKey(error), loading: false, loadingMore: false };
      this.set(cursor ? failed : { ...failed, items: [], nextCursor: null, stale: false });
    }
  }
}

// --- the import ------------------------------------------------------------------------------------

const IMPORT_ERRORS: ReadonlyArray<[ReadonlyArray<string>, string]> = [
  [["RATE_LIMITED"], "rateLimited"],
  [["DISK_FULL"], "diskFull"],
  [["PLATFORM_UNSUPPORTED"], "platform"],
  [["UPDATE_REQUIRED"], "updateRequired"],
  [["RESTRICTED"], "restricted"],
  [["NOT_READY"], "notReady"],
  [["CONVERSION_FAILED", "CONVERTER_INVALID"], "conversion"],
  [["MODEL_INCOMPATIBLE", "ARCHIVE_INVALID"], "incompatible"],
  [["NAME_INVALID"], "name"],
  [["STORAGE", "LIBRARY_SAVE"], "storage"],
  [["JOB_EXPIRED"], "expired"],
];

export function importErrorKey(error: unknown): string {
  const text = errorText(error);
  const row = IMPORT_ERRORS.find(([needles]) => needles.some((needle) => text.includes(needle)));
  return `catalog.importErrors.${row ? row[1] : "generic"}`;
}

const FAILURE_CODES: ReadonlyArray<[string, string]> = [
  ["RATE_LIMITED", "rate_limited"],
  ["DISK_FULL", "disk_full"],
  ["PLATFORM_UNSUPPORTED", "platform_unsupported"],
  ["UPDATE_REQUIRED", "update_required"],
  ["RESTRICTED", "restricted"],
  ["NOT_READY", "not_ready"],
  ["CONVERSION", "conversion"],
  ["CHECKPOINT", "conversion"],
  ["INCOMPATIBLE", "incompatible"],
  ["NAME_INVALID", "invalid_name"],
  ["STORAGE", "storage"],
  ["COMMIT", "storage"],
  ["JOB_EXPIRED", "expired"],
];

export function failureCodeOf(error: unknown): string {
  const text = errorText(error).toUpperCase();
  return FAILURE_CODES.find(([fragment]) => text.includes(fragment))?.[1] ?? "unknown";
}

export function elapsedBucket(ms: number): string {
  if (!Number.isFinite(ms) || ms < 0) return "unknown";
  const seconds = ms / 1000;
  if (seconds < 5) return "under_5s";
  if (seconds < 15) return "5_to_14s";
  if (seconds < 30) return "15_to_29s";
  if (seconds < 60) return "30_to_59s";
  if (seconds < 120) return "60_to_119s";
  return "120s_plus";
}

export const CANCELLED = "VOCARIUM_IMPORT_CANCELLED";
export const CONVERSION_FAILED = "VOCARIUM_IMPORT_CONVERSION_FAILED";

export interface WorkerLike {
  postMessage(message: unknown, transfer: Transferable[]): void;
  terminate(): void;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
}

// Converts in a worker; the checkpoint is moved into it. Settles once: on abort, on a worker
// error or on the reply, and the worker is ended then.
export function convertInWorker(makeWorker: () => WorkerLike, checkpoint: ArrayBuffer, signal: AbortSignal): Promise<ArrayBuffer> {
  return new Promise((resolve, reject) => {
    const worker = makeWorker();
    let settled = false;
    const settle = (action: () => void) => {
      if (settled) return;
      settled = true;
      signal.removeEventListener("abort", onAbort);
      worker.terminate();
      action();
    };
    const onAbort = () => settle(() => reject(new Error(CANCELLED)));
    if (signal.aborted) {
      onAbort();
      return;
    }
    signal.addEventListener("abort", onAbort);
    worker.onerror = () => settle(() => reject(new Error(CONVERSION_FAILED)));
    worker.onmessage = ({ data }) => {
      const reply = (data ?? {}) as { ok?: boolean; onnx?: ArrayBuffer; code?: string };
      settle(() => (reply.ok && reply.onnx ? resolve(reply.onnx) : reject(new Error(reply.code || CONVERSION_FAILED))));
    };
    worker.postMessage({ checkpoint }, [checkpoint]);
  });
}

// A standalone copy of bytes that may be a view into a larger buffer.
export function ownBuffer(bytes: ArrayBuffer | ArrayBufferView): ArrayBuffer {
  if (bytes instanceof ArrayBuffer) return bytes;
  const view = new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  if (bytes.byteOffset === 0 && bytes.byteLength === bytes.buffer.byteLength && bytes.buffer instanceof ArrayBuffer) return bytes.buffer;
  return view.slice().buffer;
}

export type ImportStep = "prepare" | "read" | "convert" | "write" | "commit";
export type ImportStage = "review" | "preparing" | "converting" | "ready" | "saving";

export interface ImportHost {
  invoke: Invoke;
  makeWorker: () => WorkerLike;
  converterRevision: string;
  capture: (event: string, properties: Record<string, unknown>) => void;
  onStage: (stage: ImportStage, percent: number) => void;
  newJobId: () => string;
  now: () => number;
}

// One import attempt after another for one catalogue item; the native job is cancelled on every
// failure except a name refused at save time.
export class CatalogImport {
  jobId: string | null = null;
  committed = false;
  stage: ImportStage = "review";
  step: ImportStep = "prepare";
  private startedAt = 0;
  private reported = false;
  private abort: AbortController | null = null;

  constructor(
    private readonly host: ImportHost,
    private readonly item: CatalogItem,
  ) {}

  private setStage(stage: ImportStage, percent: number): void {
    this.stage = stage;
    this.host.onStage(stage, percent);
  }

  private outcome(outcome: "completed" | "failed" | "cancelled", error?: unknown): void {
    if (this.reported) return;
    this.reported = true;
    this.host.capture("vocarium_import_outcome", {
      outcome,
      failure_stage: this.step,
      ...(outcome === "failed" ? { failure_code: failureCodeOf(error) } : {}),
      source_readiness: this.item.import.state,
      elapsed_time_bucket: elapsedBucket(this.host.now() - this.startedAt),
    });
  }

  private cancelJob(): void {
    const job = this.jobId;
    this.jobId = null;
    if (job) this.host.invoke("cancel_vocarium_voice_import", { jobId: job }).catch(() => undefined);
  }

  // Progress of the native preparation: only this job's events, only while preparing.
  progress(payload: { jobId?: string; percent?: number } | undefined): void {
    if (this.stage !== "preparing" || !payload || payload.jobId !== this.jobId) return;
    this.host.onStage("preparing", Math.min(100, Math.max(0, Number(payload.percent) || 0)));
  }

  // "Download and prepare"; resolves to the error text shown, or null.
  async prepare(): Promise<string | null> {
    this.setStage("preparing", 0);
    this.startedAt = this.host.now();
    this.step = "prepare";
    this.reported = false;
    this.committed = false;
    this.jobId = this.host.newJobId();
    const abort = new AbortController();
    this.abort = abort;
    const check = () => {
      if (abort.signal.aborted) throw new Error(CANCELLED);
    };
    try {
      const prepared = await this.host.invoke<{ jobId?: string }>("prepare_vocarium_voice_import", { catalogId: this.item.catalogId, jobId: this.jobId });
      check();
      if (prepared?.jobId) this.jobId = prepared.jobId;
      this.setStage("converting", 0);
      this.step = "read";
      // A byte reply comes back only over the app scheme, which a call given request headers takes.
      const bytes = await this.host.invoke<ArrayBuffer | ArrayBufferView>(
        "read_vocarium_import_checkpoint",
        { jobId: this.jobId },
        { headers: { "x-kivo-import-job-id": this.jobId } },
      );
      check();
      this.step = "convert";
      const onnx = await convertInWorker(this.host.makeWorker, ownBuffer(bytes), abort.signal);
      check();
      this.step = "write";
      await this.host.invoke("write_vocarium_import_onnx", new Uint8Array(onnx), {
        headers: { "x-kivo-import-job-id": this.jobId, "x-kivo-converter-revision": this.host.converterRevision },
      });
      this.setStage("ready", 100);
      return null;
    } catch (error) {
      this.cancelJob();
      if (abort.signal.aborted) return null;
      this.outcome("failed", error);
      this.setStage("review", 0);
      return importErrorKey(error);
    } finally {
      if (this.abort === abort) this.abort = null;
    }
  }

  // "Save voice"; resolves to the new voice, or the error text shown.
  async save(name: string): Promise<{ voice: unknown } | { error: string }> {
    this.setStage("saving", 100);
    this.step = "commit";
    try {
      const voice = await this.host.invoke("commit_vocarium_voice_import", { jobId: this.jobId, name: name.trim() });
      this.committed = true;
      this.jobId = null;
      this.outcome("completed");
      return { voice };
    } catch (error) {
      if (errorText(error).includes("NAME_INVALID")) {
        this.setStage("ready", 100);
      } else {
        this.outcome("failed", error);
        this.cancelJob();
        this.setStage("review", 0);
      }
      return { error: importErrorKey(error) };
    }
  }

  // Closing or unmounting: the conversion is aborted and a held, uncommitted job is cancelled.
  close(): void {
    this.abort?.abort();
    if (this.jobId && !this.committed) {
      this.outcome("cancelled");
      this.cancelJob();
    }
    this.jobId = null;
  }
}
