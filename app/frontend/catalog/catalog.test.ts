import { describe, expect, it } from "vitest";
import {
  type CatalogItem,
  CatalogImport,
  CatalogPager,
  elapsedBucket,
  failureCodeOf,
  type ImportHost,
  importErrorKey,
  normaliseQuery,
  ownBuffer,
  type PagerState,
  searchErrorKey,
  type WorkerLike,
} from "./catalog";

const ITEM: CatalogItem = {
  catalogId: "cat-1",
  suggestedName: "Alto Two",
  creator: { name: "Mira" },
  framework: { family: "rvc", version: "v2" },
  languages: ["English"],
  license: { label: "CC-BY" },
  pageUrl: "https://catalog.test/alto",
  import: { state: "ready" },
};

function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((yes, no) => ((resolve = yes), (reject = no)));
  return { promise, resolve, reject };
}

describe("search field", () => {
  it.each([
    ["", { query: "" }],
    ["  many   spaces here ", { query: "many spaces here" }],
    ["a", { error: "catalog.errors.invalidRequest" }],
    [" b ", { error: "catalog.errors.invalidRequest" }],
    ["ab", { query: "ab" }],
    ["x".repeat(81), { error: "catalog.errors.invalidRequest" }],
  ])("%j gives %j", (field, expected) => {
    expect(normaliseQuery(field)).toEqual(expected);
  });

  it.each([
    ["VOCARIUM_CATALOG_RATE_LIMITED", "catalog.errors.rateLimited"],
    ["VOCARIUM_CATALOG_INVALID_REQUEST", "catalog.errors.invalidRequest"],
    ["VOCARIUM_CATALOG_INCOMPATIBLE", "catalog.errors.incompatible"],
    ["VOCARIUM_CATALOG_UNAVAILABLE", "catalog.errors.unavailable"],
    ["fetch failed", "catalog.errors.offline"],
  ])("search failure %s is %s", (text, key) => expect(searchErrorKey(new Error(text))).toBe(key));
});

describe("paged search", () => {
  it("drops the reply of a further page once a new query was sent", async () => {
    const replies: Array<ReturnType<typeof deferred<unknown>>> = [];
    const sent: unknown[] = [];
    const states: PagerState[] = [];
    const pager = new CatalogPager(
      (async (_name: string, args?: unknown) => {
        sent.push(args);
        const reply = deferred<unknown>();
        replies.push(reply);
        return reply.promise;
      }) as never,
      (state) => states.push(state),
    );
    const first = pager.load("");
    replies[0].resolve({ items: [ITEM], nextCursor: "c2", stale: false });
    await first;
    const more = pager.load("", "c2");
    const fresh = pager.load("alto");
    replies[2].resolve({ items: [{ ...ITEM, catalogId: "new" }], nextCursor: null, stale: true });
    await fresh;
    replies[1].resolve({ items: [{ ...ITEM, catalogId: "late" }], nextCursor: "c3", stale: false });
    await more;
    expect(sent).toEqual([
      { query: null, cursor: null, limit: 30 },
      { query: null, cursor: "c2", limit: 30 },
      { query: "alto", cursor: null, limit: 30 },
    ]);
    expect(pager.state.items.map((item) => item.catalogId)).toEqual(["new"]);
    expect(pager.state).toMatchObject({ nextCursor: null, stale: true, loading: false, loadingMore: false });
  });

  it("keeps what is shown when a further page fails, and empties it when a first page fails", async () => {
    let fail = false;
    const pager = new CatalogPager(
      (async () => {
        if (fail) throw new Error("VOCARIUM_CATALOG_RATE_LIMITED");
        return { items: [ITEM], nextCursor: "c2", stale: true };
      }) as never,
      () => undefined,
    );
    await pager.load("");
    fail = true;
    await pager.load("", "c2");
    expect(pager.state).toMatchObject({ items: [ITEM], nextCursor: "c2", error: "catalog.errors.rateLimited" });
    await pager.load("");
    expect(pager.state).toMatchObject({ items: [], nextCursor: null, stale: false, error: "catalog.errors.rateLimited" });
  });
});

describe("import texts and analytics", () => {
  it.each([
    ["VOCARIUM_IMPORT_RATE_LIMITED", "rateLimited", "rate_limited"],
    ["VOCARIUM_IMPORT_DISK_FULL", "diskFull", "disk_full"],
    ["VOCARIUM_IMPORT_NOT_READY", "notReady", "not_ready"],
    ["VOCARIUM_IMPORT_CONVERTER_INVALID", "conversion", "unknown"],
    ["VOCARIUM_IMPORT_CONVERSION_FAILED", "conversion", "conversion"],
    ["VOCARIUM_IMPORT_ARCHIVE_INVALID", "incompatible", "unknown"],
    ["VOCARIUM_IMPORT_MODEL_INCOMPATIBLE", "incompatible", "incompatible"],
    ["VOCARIUM_IMPORT_NAME_INVALID", "name", "invalid_name"],
    ["VOCARIUM_IMPORT_LIBRARY_SAVE_FAILED", "storage", "unknown"],
    ["VOCARIUM_IMPORT_COMMIT_FAILED", "generic", "storage"],
    ["VOCARIUM_IMPORT_JOB_EXPIRED", "expired", "expired"],
    ["checkpoint unreadable", "generic", "conversion"],
  ])("%s shows %s and is counted as %s", (text, key, code) => {
    expect(importErrorKey(new Error(text))).toBe(`catalog.importErrors.${key}`);
    expect(failureCodeOf(new Error(text))).toBe(code);
  });

  it.each([
    [0, "under_5s"],
    [4_999, "under_5s"],
    [5_000, "5_to_14s"],
    [29_999, "15_to_29s"],
    [59_000, "30_to_59s"],
    [119_999, "60_to_119s"],
    [120_000, "120s_plus"],
    [-1, "unknown"],
    [Number.NaN, "unknown"],
  ])("%d ms is %s", (ms, bucket) => expect(elapsedBucket(ms)).toBe(bucket));

  it("copies a view into a larger buffer and keeps a whole buffer", () => {
    const whole = new Uint8Array([1, 2, 3]).buffer;
    expect(ownBuffer(whole)).toBe(whole);
    const view = new Uint8Array([9, 1, 2, 3, 9]).subarray(1, 4);
    const own = ownBuffer(view);
    expect(own.byteLength).toBe(3);
    expect([...new Uint8Array(own)]).toEqual([1, 2, 3]);
  });
});

class FakeWorker implements WorkerLike {
  onmessage: ((event: { data: unknown }) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  terminated = 0;
  posted: Array<{ message: unknown; transfer: Transferable[] }> = [];
  postMessage(message: unknown, transfer: Transferable[]) {
    this.posted.push({ message, transfer });
  }
  terminate() {
    this.terminated++;
  }
}

function importRun(script: Record<string, (args?: unknown, options?: unknown) => unknown>, reply: ((worker: FakeWorker) => void) | null) {
  const calls: Array<[string, unknown, unknown]> = [];
  const events: Array<[string, Record<string, unknown>]> = [];
  const stages: Array<[string, number]> = [];
  const workers: FakeWorker[] = [];
  const host: ImportHost = {
    invoke: (async (name: string, args?: unknown, options?: unknown) => {
      calls.push([name, args, options]);
      const answer = script[name]?.(args, options);
      if (answer instanceof Error) throw answer;
      return answer;
    }) as never,
    makeWorker: () => {
      const worker = new FakeWorker();
      workers.push(worker);
      if (reply) queueMicrotask(() => reply(worker));
      return worker;
    },
    converterRevision: "a".repeat(40),
    capture: (event, properties) => events.push([event, properties]),
    onStage: (stage, percent) => stages.push([stage, percent]),
    newJobId: () => "job-1",
    now: () => 0,
  };
  return { job: new CatalogImport(host, ITEM), calls, events, stages, workers };
}

const PREPARED = {
  prepare_vocarium_voice_import: () => ({ jobId: "job-1" }),
  read_vocarium_import_checkpoint: () => new Uint8Array([80, 75, 3, 4]),
  write_vocarium_import_onnx: () => ({ sizeBytes: 3 }),
  commit_vocarium_voice_import: () => ({ id: "v1", name: "Alto Two" }),
  cancel_vocarium_voice_import: () => null,
};
const ONNX_REPLY = (worker: FakeWorker) => worker.onmessage?.({ data: { ok: true, onnx: new Uint8Array([1, 2, 3]).buffer } });

describe("an import", () => {
  it("prepares, converts in a worker, writes back with both headers and saves", async () => {
    const run = importRun(PREPARED, ONNX_REPLY);
    expect(await run.job.prepare()).toBeNull();
    expect(run.stages.map(([stage]) => stage)).toEqual(["preparing", "converting", "ready"]);
    const posted = run.workers[0].posted[0];
    expect(posted.transfer).toEqual([(posted.message as { checkpoint: ArrayBuffer }).checkpoint]);
    expect(run.workers[0].terminated).toBe(1);
    // The checkpoint is a byte reply: the read goes with a header, so over the app scheme.
    expect(run.calls.find(([name]) => name === "read_vocarium_import_checkpoint")).toEqual([
      "read_vocarium_import_checkpoint",
      { jobId: "job-1" },
      { headers: { "x-kivo-import-job-id": "job-1" } },
    ]);
    const write = run.calls.find(([name]) => name === "write_vocarium_import_onnx");
    expect([...(write?.[1] as Uint8Array)]).toEqual([1, 2, 3]);
    expect(write?.[2]).toEqual({ headers: { "x-kivo-import-job-id": "job-1", "x-kivo-converter-revision": "a".repeat(40) } });
    expect(await run.job.save("  Alto  ")).toEqual({ voice: { id: "v1", name: "Alto Two" } });
    expect(run.calls.find(([name]) => name === "commit_vocarium_voice_import")?.[1]).toEqual({ jobId: "job-1", name: "Alto" });
    expect(run.events).toEqual([["vocarium_import_outcome", { outcome: "completed", failure_stage: "commit", source_readiness: "ready", elapsed_time_bucket: "under_5s" }]]);
    run.job.close();
    expect(run.calls.filter(([name]) => name === "cancel_vocarium_voice_import")).toHaveLength(0);
  });

  it("closing during the conversion ends the worker, cancels once and reports cancelled at convert", async () => {
    const run = importRun(PREPARED, null);
    const attempt = run.job.prepare();
    for (let i = 0; i < 10 && run.workers.length === 0; i++) await Promise.resolve();
    expect(run.job.step).toBe("convert");
    run.job.close();
    expect(await attempt).toBeNull();
    expect(run.workers[0].terminated).toBe(1);
    expect(run.calls.filter(([name]) => name === "cancel_vocarium_voice_import")).toEqual([["cancel_vocarium_voice_import", { jobId: "job-1" }, undefined]]);
    expect(run.events).toEqual([["vocarium_import_outcome", expect.objectContaining({ outcome: "cancelled", failure_stage: "convert" })]]);
  });

  it("closing while the native side prepares cancels the job once and starts no worker", async () => {
    const preparing = deferred<unknown>();
    const run = importRun({ ...PREPARED, prepare_vocarium_voice_import: () => preparing.promise }, ONNX_REPLY);
    const attempt = run.job.prepare();
    run.job.close();
    preparing.resolve({ jobId: "job-1" });
    expect(await attempt).toBeNull();
    expect(run.workers).toHaveLength(0);
    expect(run.calls.filter(([name]) => name === "cancel_vocarium_voice_import")).toHaveLength(1);
    expect(run.events).toEqual([["vocarium_import_outcome", expect.objectContaining({ outcome: "cancelled", failure_stage: "prepare" })]]);
  });

  it("a worker's error reply fails the attempt, cancels the job and returns to review", async () => {
    const run = importRun(PREPARED, (worker) => worker.onmessage?.({ data: { ok: false, code: "VOCARIUM_IMPORT_CONVERSION_FAILED" } }));
    expect(await run.job.prepare()).toBe("catalog.importErrors.conversion");
    expect(run.stages.at(-1)).toEqual(["review", 0]);
    expect(run.calls.filter(([name]) => name === "cancel_vocarium_voice_import")).toHaveLength(1);
    expect(run.events[0][1]).toMatchObject({ outcome: "failed", failure_stage: "convert", failure_code: "conversion" });
  });

  it("a name refused at save keeps the job; a valid name then commits it", async () => {
    let names = 0;
    const run = importRun(
      { ...PREPARED, commit_vocarium_voice_import: () => (names++ === 0 ? new Error("VOCARIUM_IMPORT_NAME_INVALID") : { id: "v1", name: "Good" }) },
      ONNX_REPLY,
    );
    await run.job.prepare();
    expect(await run.job.save("a/b")).toEqual({ error: "catalog.importErrors.name" });
    expect(run.job.stage).toBe("ready");
    expect(run.calls.filter(([name]) => name === "cancel_vocarium_voice_import")).toHaveLength(0);
    expect(await run.job.save("Good")).toEqual({ voice: { id: "v1", name: "Good" } });
    expect(run.calls.filter(([name]) => name === "commit_vocarium_voice_import").map(([, args]) => args)).toEqual([
      { jobId: "job-1", name: "a/b" },
      { jobId: "job-1", name: "Good" },
    ]);
    expect(run.events.map(([, properties]) => properties.outcome)).toEqual(["completed"]);
  });

  it("moves the bar only for this job's progress while preparing", async () => {
    const preparing = deferred<unknown>();
    const run = importRun({ ...PREPARED, prepare_vocarium_voice_import: () => preparing.promise }, ONNX_REPLY);
    const attempt = run.job.prepare();
    run.job.progress({ jobId: "earlier-job", percent: 80 });
    run.job.progress({ jobId: "job-1", percent: 140 });
    expect(run.stages).toEqual([
      ["preparing", 0],
      ["preparing", 100],
    ]);
    preparing.resolve({ jobId: "job-1" });
    await attempt;
    run.job.progress({ jobId: "job-1", percent: 10 });
    expect(run.stages.at(-1)).toEqual(["ready", 100]);
  });
});
