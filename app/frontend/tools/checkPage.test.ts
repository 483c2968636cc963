import ts from "typescript";
import { describe, expect, it } from "vitest";
// @ts-expect-error the check is a plain module of node's
import { findDetachedHostCalls } from "./check-page.mjs";

// One program over all the cases, each its own module, checked against the real DOM library.
const CASES: Array<{ name: string; source: string; reported: number }> = [
  { name: "a window timer stored in an object of defaults", reported: 2,
    source: "const timers = { set: setTimeout, clear: clearTimeout }; export { timers };" },
  { name: "a call through a property typed as the timer", reported: 1,
    source: "export function run(t: { set: typeof setTimeout }) { t.set(() => {}, 1); }" },
  { name: "timers taken off the window", reported: 1, source: "export const { setTimeout: later } = window;" },
  { name: "shorthand of a global function", reported: 1, source: "export const deps = { fetch };" },
  { name: "a window method passed on", reported: 1,
    source: "export function go(run: (f: FrameRequestCallback) => number) { run(() => 0); } go(window.requestAnimationFrame);" },
  { name: "addEventListener taken off window", reported: 1, source: "export const on = window.addEventListener;" },
  { name: "a DOM method as an event handler", reported: 1,
    source: "export function handler(event: Event) { return { onClick: event.preventDefault }; }" },
  { name: "calls where named, in every form", reported: 0,
    source: [
      "setTimeout(() => {}, 1); window.setTimeout(() => {}, 1); globalThis.clearTimeout(1);",
      "export const media = window.matchMedia && window.matchMedia('(x)');",
      "export const bound = { fetch: window.fetch.bind(window), later: (f: () => void) => queueMicrotask(f) };",
      "export function pick(own?: typeof setTimeout) { return (own ?? setTimeout)(() => {}, 1); }",
      "export const known = typeof window.requestAnimationFrame === 'function';",
      "export const log = [1].forEach(console.log);",
    ].join("\n") },
];

function check(): Map<string, number> {
  const files = new Map(CASES.map((c, index) => [`/cases/case${index}.ts`, c.source]));
  const options: ts.CompilerOptions = { target: ts.ScriptTarget.ES2022, module: ts.ModuleKind.ESNext, lib: ["lib.es2022.d.ts", "lib.dom.d.ts"], types: [], strict: true, noEmit: true };
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (name, version) =>
    files.has(name) ? ts.createSourceFile(name, files.get(name)!, version) : getSourceFile(name, version);
  host.fileExists = (name) => files.has(name) || ts.sys.fileExists(name);
  const program = ts.createProgram([...files.keys()], options, host);
  const counts = new Map(CASES.map((c) => [c.name, 0]));
  for (const found of findDetachedHostCalls(program) as Array<{ file: string }>) {
    const name = CASES[Number(/case(\d+)/.exec(found.file)![1])].name;
    counts.set(name, counts.get(name)! + 1);
  }
  return counts;
}

describe("the page's check of host functions apart from their object", () => {
  it("reports each use WebKit refuses and none of the calls it allows", () => {
    const counts = check();
    expect(Object.fromEntries(counts)).toEqual(Object.fromEntries(CASES.map((c) => [c.name, c.reported])));
  });
});
