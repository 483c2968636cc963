#!/usr/bin/env node
// The page's static check: the TypeScript compiler's own diagnostics for the project (as
// `tsc --noEmit`), then, over the same program, every place a host function of the browser leaves
// the object it belongs to.
//
// WebKit refuses a call of a window or DOM operation whose `this` is not an object of its interface
// ("Can only call Window.setTimeout on instances of Window", "Illegal invocation"); node and jsdom
// let it pass, so the unit tests never meet it. The check therefore reports:
//   - a host function used as a value instead of being called where it is named: `{ set: setTimeout }`,
//     `const { fetch } = window`, `run(window.requestAnimationFrame)`, `onClick={event.preventDefault}`;
//   - a call through a property whose type is a host function itself (`this.timers.set(...)` where
//     `set: typeof setTimeout`), which calls it with that property's owner as `this`.
// A host function is one declared by the DOM library: a global function (setTimeout, fetch,
// matchMedia …) or a method of a DOM interface. Its own name in `typeof` and a call of its own
// `.bind`, `.call` or `.apply` are not reports. Exit status 1 when anything is reported.
//
//   node tools/check-page.mjs [project folder]      (default: the folder above this file)
import path from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";

const projectDir = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), ".."));

function loadProgram() {
  const configPath = ts.findConfigFile(projectDir, ts.sys.fileExists, "tsconfig.json");
  if (!configPath) throw new Error(`no tsconfig.json in ${projectDir}`);
  const read = ts.readConfigFile(configPath, ts.sys.readFile);
  if (read.error) return { diagnostics: [read.error] };
  const parsed = ts.parseJsonConfigFileContent(read.config, ts.sys, path.dirname(configPath));
  const program = ts.createProgram({ rootNames: parsed.fileNames, options: parsed.options, projectReferences: parsed.projectReferences });
  return { program, diagnostics: [...parsed.errors, ...ts.getPreEmitDiagnostics(program)] };
}

const isDomLibrary = (file) => /[\\/]lib\.dom(\.[a-z]+)?\.d\.ts$/.test(file.fileName);

// Whether `symbol` is a function of the host: a global function or an interface method of the DOM
// library (an alias is followed to what it names).
function isHostFunction(checker, symbol) {
  if (!symbol) return false;
  if (symbol.flags & ts.SymbolFlags.Alias) symbol = checker.getAliasedSymbol(symbol);
  return (symbol.declarations ?? []).some(
    (declaration) =>
      isDomLibrary(declaration.getSourceFile()) &&
      (ts.isFunctionDeclaration(declaration) ||
        // The console is a namespace: its functions take no object.
        (ts.isMethodSignature(declaration) && !(ts.isInterfaceDeclaration(declaration.parent) && declaration.parent.name.text === "Console"))),
  );
}

// Whether the expression `node` is consumed where it is named: called (also as a choice of
// `a ?? b`, `a || b`, `c ? a : b` that is called at once, which passes no object), bound, compared
// by `typeof`, assigned to, or only tested for being there (`if (window.matchMedia)`, `!x`).
function isUsedInPlace(node) {
  let parent = node.parent;
  const isChoice = (p, n) =>
    (ts.isBinaryExpression(p) &&
      ([ts.SyntaxKind.QuestionQuestionToken, ts.SyntaxKind.BarBarToken].includes(p.operatorToken.kind) ||
        (p.operatorToken.kind === ts.SyntaxKind.AmpersandAmpersandToken && p.right === n))) ||
    (ts.isConditionalExpression(p) && p.condition !== n);
  let chosen = false;
  while (ts.isParenthesizedExpression(parent) || ts.isNonNullExpression(parent) || isChoice(parent, node)) {
    chosen ||= isChoice(parent, node);
    node = parent;
    parent = parent.parent;
  }
  if (chosen) return ts.isCallExpression(parent) && parent.expression === node;
  if (ts.isBinaryExpression(parent) && parent.left === node && parent.operatorToken.kind === ts.SyntaxKind.EqualsToken) return true;
  if (ts.isBinaryExpression(parent) && parent.left === node && parent.operatorToken.kind === ts.SyntaxKind.AmpersandAmpersandToken) return true;
  if ((ts.isCallExpression(parent) || ts.isNewExpression(parent)) && parent.expression === node) return true;
  if (ts.isPropertyAccessExpression(parent) && parent.expression === node) {
    return ["bind", "call", "apply", "name", "length"].includes(parent.name.text);
  }
  if (ts.isTypeOfExpression(parent)) return true;
  if (ts.isPrefixUnaryExpression(parent) && parent.operator === ts.SyntaxKind.ExclamationToken) return true;
  if ((ts.isIfStatement(parent) || ts.isConditionalExpression(parent)) && parent.expression === node) return true;
  if (ts.isConditionalExpression(parent) && parent.condition === node) return true;
  return false;
}

// Whether `node` is the property name of a property access or qualified name rather than a value.
function isNamePart(node) {
  const parent = node.parent;
  return (
    (ts.isPropertyAccessExpression(parent) && parent.name === node) ||
    ts.isQualifiedName(parent) ||
    ts.isTypeQueryNode(parent) ||
    ts.isTypeReferenceNode(parent) ||
    (ts.isPropertyAssignment(parent) && parent.name === node) ||
    ts.isImportSpecifier(parent) ||
    ts.isExportSpecifier(parent) ||
    ts.isPropertySignature(parent) ||
    ts.isMethodSignature(parent) ||
    ts.isMethodDeclaration(parent) ||
    ts.isPropertyDeclaration(parent) ||
    ts.isParameter(parent) ||
    ts.isVariableDeclaration(parent) ||
    ts.isFunctionDeclaration(parent) ||
    ts.isBindingElement(parent) ||
    ts.isJsxAttribute(parent) ||
    ts.isLabeledStatement(parent)
  );
}

export function findDetachedHostCalls(program) {
  const checker = program.getTypeChecker();
  const found = [];
  const report = (node, text) => {
    const file = node.getSourceFile();
    const { line, character } = file.getLineAndCharacterOfPosition(node.getStart());
    found.push({ file: file.fileName, line: line + 1, column: character + 1, text });
  };

  const visit = (node) => {
    if (ts.isShorthandPropertyAssignment(node)) {
      const symbol = checker.getShorthandAssignmentValueSymbol(node);
      if (isHostFunction(checker, symbol)) report(node, `${node.name.text} is stored in an object, whose calls of it WebKit refuses`);
    } else if (ts.isBindingElement(node) && ts.isObjectBindingPattern(node.parent)) {
      const key = node.propertyName ?? node.name;
      if (ts.isIdentifier(key)) {
        const property = checker.getTypeAtLocation(node.parent).getProperty(key.text);
        if (isHostFunction(checker, property)) report(node, `${key.text} is taken off its object; call it through that object`);
      }
    } else if (ts.isPropertyAccessExpression(node) || (ts.isIdentifier(node) && !isNamePart(node))) {
      const symbol = checker.getSymbolAtLocation(ts.isPropertyAccessExpression(node) ? node.name : node);
      if (isHostFunction(checker, symbol) && !isUsedInPlace(node)) {
        report(node, `${node.getText()} is used apart from its object, whose calls of it WebKit refuses; wrap it: (...args) => ${node.getText()}(...args)`);
      }
      if (ts.isPropertyAccessExpression(node) && ts.isCallExpression(node.parent) && node.parent.expression === node) {
        // A call through a property typed as a host function: `this` is the property's owner.
        const type = checker.getTypeAtLocation(node);
        const typeSymbol = type.getSymbol();
        if (!isHostFunction(checker, symbol) && typeSymbol && isHostFunction(checker, typeSymbol) &&
            (typeSymbol.declarations ?? []).some((d) => ts.isFunctionDeclaration(d))) {
          report(node, `${node.getText()} calls the window function ${typeSymbol.name} with ${node.expression.getText()} as its object, which WebKit refuses`);
        }
      }
    }
    ts.forEachChild(node, visit);
  };

  for (const file of program.getSourceFiles()) {
    // Unit tests run under node only.
    if (file.isDeclarationFile || file.fileName.includes("/node_modules/") || /\.test\.tsx?$/.test(file.fileName)) continue;
    visit(file);
  }
  return found;
}

function main() {
  const { program, diagnostics } = loadProgram();
  const host = { getCanonicalFileName: (f) => f, getCurrentDirectory: () => projectDir, getNewLine: () => "\n" };
  if (diagnostics.length > 0) {
    process.stderr.write(ts.formatDiagnosticsWithColorAndContext(diagnostics, host));
    process.exitCode = 1;
  }
  if (!program) return;
  const found = findDetachedHostCalls(program);
  for (const { file, line, column, text } of found) {
    process.stderr.write(`${path.relative(projectDir, file)}:${line}:${column}: ${text}\n`);
  }
  if (found.length > 0) {
    process.stderr.write(`${found.length} host function(s) used apart from their object\n`);
    process.exitCode = 1;
  }
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) main();
