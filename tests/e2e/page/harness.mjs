// Browser-test harness for the inspector page: renders the page template the
// way the inspector does, serves it with its static files from a small
// stand-in inspector on 127.0.0.1 (WebSocket feed and replay endpoint
// included), and launches headless Chromium through playwright-core.
import { execFile } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { delimiter, join, normalize } from "node:path";
import { after, before } from "node:test";
import { promisify } from "node:util";

export const sourceDir = process.env.HOLVO_SOURCE_DIR ?? process.cwd();
export const outputDir = process.env.HOLVO_E2E_OUTPUT ?? join(tmpdir(), "holvo-e2e");

// Upper bound for every wait of a test; a failing test ends, it never hangs.
export const kWaitMs = 10000;

// The payload's JSON text as a JavaScript string literal, escaped so that it
// can sit inside an inline script element.
export function jsStringLiteral(text) {
  const named = { "\\": "\\\\", '"': '\\"', "\n": "\\n", "\r": "\\r", "\t": "\\t" };
  return '"' + text.replace(/[\\"\u0000-\u001f<>&\u2028\u2029]/g, (c) =>
    named[c] ?? "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0")) + '"';
}

// The page template with its one action replaced by the payload and its
// HTML comments dropped.
export function renderPage(template, payload) {
  return template
    .replace(/<!--[\s\S]*?-->/g, "")
    .replace("{% . %}", () => jsStringLiteral(JSON.stringify(payload)));
}

// Stages the asset store's files (our own and the published libraries, built
// as the store holds them) with the project's asset generator into a fresh
// directory. Returns the directory that holds "page.html" and "static/", and
// a function that removes it.
export async function stageAssets() {
  const out = mkdtempSync(join(tmpdir(), "holvo-assets-"));
  await promisify(execFile)(process.execPath,
    [join(sourceDir, "scripts/gen-assets.mjs"), sourceDir, out], { timeout: kWaitMs * 6 });
  return { dir: join(out, "staged/assets/client"), remove: () => rmSync(out, { recursive: true, force: true }) };
}

// The promise, or a rejection naming what was awaited once `ms` have passed.
export function within(promise, what, ms = kWaitMs) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

// A queue of events that tests await one at a time.
export class Events {
  #items = [];
  #waiters = [];
  push(item) {
    const waiter = this.#waiters.shift();
    if (waiter) waiter(item);
    else this.#items.push(item);
  }
  next(what) {
    if (this.#items.length) return Promise.resolve(this.#items.shift());
    return within(new Promise((resolve) => this.#waiters.push(resolve)), what);
  }
}

// One unmasked, unfragmented text frame (server to client).
function textFrame(text) {
  const data = Buffer.from(text, "utf8");
  let head;
  if (data.length < 126) {
    head = Buffer.from([0x81, data.length]);
  } else if (data.length < 65536) {
    head = Buffer.alloc(4);
    head.writeUInt8(0x81, 0);
    head.writeUInt8(126, 1);
    head.writeUInt16BE(data.length, 2);
  } else {
    head = Buffer.alloc(10);
    head.writeUInt8(0x81, 0);
    head.writeUInt8(127, 1);
    head.writeBigUInt64BE(BigInt(data.length), 2);
  }
  return Buffer.concat([head, data]);
}

function acceptKey(key) {
  return createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
}

// A stand-in for the inspector's server: "/http/in" renders the page with
// `payload`, "/static/" serves the page's files from the staged `assetsDir`
// with the content types the inspector's sniffing gives them, "/_ws" accepts
// WebSockets and "/http/in/replay" records what it receives.
// `editPage`, when given, changes the template before it is rendered.
// "/api/" calls are recorded and answered by `api(call)`, which returns
// { status, body } (the body sent as JSON), by default 200 and {}. `port`
// listens on that port (to stand in for an inspector that restarted).
export async function startInspector(assetsDir, payload, { editPage = (t) => t, api = () => ({}), port = 0 } = {}) {
  const sockets = new Set();
  const connections = new Events();
  const replays = new Events();
  const apiCalls = new Events();

  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://inspector");
    if (url.pathname === "/http/in") {
      res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
      res.end(renderPage(editPage(readFileSync(join(assetsDir, "page.html"), "utf8")), payload));
    } else if (url.pathname === "/http/in/replay") {
      let body = "";
      req.setEncoding("utf8");
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        replays.push({ method: req.method, contentType: req.headers["content-type"],
                       inspectorHeader: req.headers["x-holvo-inspector"], body });
        res.writeHead(200);
        res.end("OK");
      });
    } else if (url.pathname.startsWith("/api/")) {
      let body = "";
      req.setEncoding("utf8");
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        const call = { method: req.method, path: url.pathname + url.search, headers: req.headers, body };
        const answer = api(call);
        apiCalls.push(call);
        res.writeHead(answer.status ?? 200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(answer.body ?? {}));
      });
    } else if (url.pathname.startsWith("/static/")) {
      const file = normalize(join(assetsDir, url.pathname));
      if (!file.startsWith(join(assetsDir, "static/")) || !existsSync(file)) {
        res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" });
        res.end("404 page not found\n");
        return;
      }
      const png = url.pathname.endsWith(".png");
      res.writeHead(200, { "Content-Type": png ? "image/png" : "text/plain; charset=utf-8" });
      res.end(readFileSync(file));
    } else {
      res.writeHead(302, { Location: "/http/in" });
      res.end();
    }
  });

  server.on("upgrade", (req, socket) => {
    socket.on("error", () => {});
    const key = req.headers["sec-websocket-key"];
    if (req.url !== "/_ws" || !key) {
      socket.end("HTTP/1.1 400 Bad Request\r\n\r\n");
      return;
    }
    socket.write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n" +
      `Connection: Upgrade\r\nSec-WebSocket-Accept: ${acceptKey(key)}\r\n\r\n`);
    // Frames from the browser are not read, like the inspector's own feed.
    socket.on("data", () => {});
    sockets.add(socket);
    socket.on("close", () => sockets.delete(socket));
    connections.push(socket);
  });

  await new Promise((resolve) => server.listen(port, "127.0.0.1", resolve));
  port = server.address().port;

  return {
    url: `http://127.0.0.1:${port}/http/in`,
    // Resolves when the next page has opened its WebSocket.
    connected: () => connections.next("the page's WebSocket"),
    // Sends one message (an object is sent as its JSON) to every open page.
    push(message) {
      const text = typeof message === "string" ? message : JSON.stringify(message);
      for (const socket of sockets) socket.write(textFrame(text));
    },
    nextReplay: () => replays.next("a replay request"),
    nextApiCall: () => apiCalls.next("a call of the API"),
    port,
    close() {
      for (const socket of sockets) socket.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH ?? "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error("chromium not found: install it (scripts/install-deps) or set CHROMIUM");
}

// Headless Chromium with a fresh profile. Returns the browser context and
// a close() that also removes the profile.
export async function launchBrowser() {
  const require = createRequire(join(sourceDir, "package.json"));
  const { chromium } = require("playwright-core");
  const profile = mkdtempSync(join(tmpdir(), "holvo-chromium-"));
  const asRoot = process.getuid?.() === 0;
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: findChromium(),
    headless: true,
    // Chromium's sandbox cannot start as root; everyone else keeps it.
    chromiumSandbox: !asRoot,
    args: [
      ...(asRoot ? ["--no-sandbox"] : []),
      "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
    ],
    timeout: kWaitMs * 3,
  });
  context.setDefaultTimeout(kWaitMs);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// The staged asset store and a browser, made before a file's tests and
// dropped after them; the fields are set once the tests run.
export function useStagedBrowser() {
  const staged = { assets: null, browser: null };
  before(async () => {
    staged.assets = await stageAssets();
    staged.browser = await launchBrowser();
  });
  after(async () => {
    await staged.browser?.close();
    staged.assets?.remove();
  });
  return staged;
}

// Opens the page and collects what it writes to the console, every script
// error and the address of every request it makes, so that a test can check
// them.
export async function openPage(context, url) {
  const page = await context.newPage();
  const consoleLines = [];
  const errors = [];
  const requests = [];
  page.on("request", (req) => requests.push(req.url()));
  page.on("websocket", (ws) => requests.push(ws.url()));
  // Resolves once the page has written `line` to its console.
  consoleLines.said = (line) => consoleLines.includes(line) ? Promise.resolve()
    : page.waitForEvent("console", { predicate: (msg) => msg.text() === line });
  page.on("console", (msg) => consoleLines.push(msg.text()));
  page.on("pageerror", (err) => errors.push(err));
  await page.goto(url);
  return { page, consoleLines, errors, requests };
}

export function screenshotPath(name) {
  mkdirSync(outputDir, { recursive: true });
  return join(outputDir, name);
}
