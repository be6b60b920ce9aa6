// The web inspector end to end: holvod, a small local service and the real
// holvo with its inspector, driven in headless Chromium while a visitor's
// requests go through the tunnel. The steps build on each other, so they
// run in order and the first failure ends the run; every process started
// here is stopped at the end, whatever happened.
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createWriteStream, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer, request as httpRequest } from "node:http";
import { connect, createServer as createTcpServer } from "node:net";
import { tmpdir } from "node:os";
import { gzipSync } from "node:zlib";
import { join } from "node:path";

import { Events, kWaitMs, launchBrowser, openPage, outputDir, screenshotPath, sourceDir, within } from "./harness.mjs";

const holvoBin = process.env.HOLVO_BIN ?? join(sourceDir, "build/dev/src/holvo");
const holvodBin = process.env.HOLVOD_BIN ?? join(sourceDir, "build/dev/src/holvod");

// ---------------------------------------------------------------------------
// Processes, ports and the local service.

const children = [];

// Kills what is still running when the script ends in a way the cleanup
// below does not see (an uncaught error, a signal from the test runner).
process.on("exit", () => {
  for (const c of children) if (c.exitCode === null && c.signalCode === null) c.kill("SIGKILL");
});
for (const signal of ["SIGINT", "SIGTERM"]) process.on(signal, () => process.exit(1));

// A TCP port on 127.0.0.1 that nothing listens on right now, taken below
// the kernel's ephemeral range (a port from it can be given to an outgoing
// connection before the program binds it).
function freePort() {
  return new Promise((resolve) => {
    const attempt = () => {
      const port = 20000 + Math.floor(Math.random() * 12000);
      const s = createTcpServer();
      s.once("error", attempt);
      s.listen(port, "127.0.0.1", () => s.close(() => resolve(port)));
    };
    attempt();
  });
}

// Resolves once something accepts connections on the port.
function portOpen(port, what) {
  const attempt = () => new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1");
    socket.on("connect", () => { socket.destroy(); resolve(true); });
    socket.on("error", () => resolve(false));
  });
  let stopped = false;
  const loop = async () => {
    while (!stopped && !(await attempt())) await new Promise((r) => setTimeout(r, 50));
  };
  return within(loop(), what).finally(() => { stopped = true; });
}

// Runs a program with the source tree as its directory (holvo finds its
// root certificates there), keeps its output in a log file next to the
// screenshots and lets the test await lines of it.
function startProcess(name, file, args) {
  mkdirSync(outputDir, { recursive: true });
  const log = createWriteStream(join(outputDir, `inspector-live-${name}.log`));
  const child = spawn(file, args, { cwd: sourceDir, stdio: ["ignore", "pipe", "pipe"] });
  children.push(child);
  let output = "";
  let ended = null;
  const waiters = new Set();
  const check = () => {
    for (const w of waiters) {
      const found = w.test(output);
      if (found) {
        waiters.delete(w);
        w.resolve(found);
      } else if (ended) {
        waiters.delete(w);
        w.reject(new Error(`${name} ${ended} before ${w.what}; its output:\n${output.slice(-3000)}`));
      }
    }
  };
  const onData = (chunk) => {
    log.write(chunk);
    output += chunk;
    check();
  };
  child.stdout.on("data", onData);
  child.stderr.on("data", onData);
  const exited = new Promise((resolve) => {
    child.on("error", (err) => { ended = `failed to start (${err.message})`; check(); resolve(); });
    child.on("exit", (code, signal) => { ended = `exited (${signal ?? code})`; check(); resolve(); });
  });
  return {
    output: () => output,
    running: () => ended === null,
    // Resolves with the first truthy result of test(output).
    waitFor(test, what) {
      return within(new Promise((resolve, reject) => {
        waiters.add({ test, what, resolve, reject });
        check();
      }), `${what} (${name})`);
    },
    async stop() {
      if (ended === null) {
        child.kill("SIGTERM");
        await within(exited, `${name} to exit`).catch(() => child.kill("SIGKILL"));
      }
      log.end();
    },
  };
}

// The service behind the tunnel: a JSON answer, a body that claims to be
// JSON but is not, and a 404. Every request it gets is queued for the test.
const dataJson = { name: "holvo", items: [1, 2, 3], nested: { ok: true } };
const brokenJson = '{"name": "holvo",, "items": [1]}';

async function startLocalService() {
  const requests = new Events();
  const server = createServer((req, res) => {
    req.resume();
    req.on("end", () => {
      requests.push({ method: req.method, url: req.url, headers: req.headers });
      if (req.url.startsWith("/data.json.gz")) {
        res.writeHead(200, { "Content-Type": "application/json", "Content-Encoding": "gzip" });
        res.end(gzipSync(JSON.stringify(dataJson)));
      } else if (req.url.startsWith("/data.json")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify(dataJson));
      } else if (req.url.startsWith("/broken.json")) {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(brokenJson);
      } else {
        res.writeHead(404, { "Content-Type": "text/plain" });
        res.end("no such page\n");
      }
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    port: server.address().port,
    nextRequest: () => requests.next("a request at the local service"),
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// ---------------------------------------------------------------------------
// The steps.

const results = [];
let failed = false;

async function step(name, body) {
  if (failed) {
    results.push({ name, ok: false });
    console.log(`not run: ${name}`);
    return;
  }
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok: ${name}`);
  } catch (err) {
    failed = true;
    results.push({ name, ok: false });
    console.log(`FAIL: ${name}\n${err?.stack ?? err}`);
  }
}

const rows = "table.txns tr";
const texts = (page, selector) => page.locator(selector).allTextContents().then((all) => all.map((t) => t.trim()));
const rowCount = (page, n) => page.waitForFunction((n) => document.querySelectorAll("table.txns tr").length === n, n);
const panel = (page, section, tab) =>
  page.locator(`.${section} .panel`).nth(["Summary", "Headers", "Raw", "Binary"].indexOf(tab));
const selectTab = (page, section, tab) => page.locator(`.${section} .nav-pills a`, { hasText: tab }).click();
const classes = async (locator) => (await locator.getAttribute("class")).split(/\s+/);

const work = mkdtempSync(join(tmpdir(), "holvo-inspector-live-"));
let holvod;
let holvo;
let service;
let browser;
let session;
let ports;
let tunnelHost;
let pageUrl;

// What the page failed to load: answers of 400 and up, and failed requests.
const badLoads = [];

// A visitor's request through the tunnel; resolves with its answer.
function visit(path, headers = {}) {
  return new Promise((resolve, reject) => {
    const req = httpRequest({
      host: "127.0.0.1", port: ports.http, path, agent: false,
      headers: { Host: tunnelHost, ...headers },
    }, (res) => {
      let body = "";
      res.setEncoding("utf8");
      res.on("data", (chunk) => (body += chunk));
      res.on("end", () => resolve({ status: res.statusCode, body }));
      res.on("error", reject);
    });
    req.setTimeout(kWaitMs, () => req.destroy(new Error(`no answer for ${path} through the tunnel`)));
    req.on("error", reject);
    req.end();
  });
}

try {
  await step("holvod, the local service and holvo start; the tunnels come online", async () => {
    ports = { tunnel: await freePort(), http: await freePort(), https: await freePort(), inspect: await freePort() };
    holvod = startProcess("holvod", holvodBin, [
      "-log=stdout", "-tunnelAddr", `127.0.0.1:${ports.tunnel}`, "-httpAddr", `127.0.0.1:${ports.http}`,
      "-httpsAddr", `127.0.0.1:${ports.https}`, "-domain", "localhost",
    ]);
    await holvod.waitFor((out) => out.includes("listening: tunnels on"), "holvod listening");
    service = await startLocalService();

    // An empty configuration file: the user's own is never read.
    const config = join(work, "holvo.yml");
    writeFileSync(config, "");
    holvo = startProcess("holvo", holvoBin, [
      "-log=stdout", `-config=${config}`, "-serveraddr", `127.0.0.1:${ports.tunnel}`,
      `-inspectaddr=127.0.0.1:${ports.inspect}`, "-subdomain=web", String(service.port),
    ]);
    const established = (out) => {
      const urls = [...out.matchAll(/Tunnel established at (\S+)/g)].map((m) => m[1]);
      return urls.length >= 2 && urls;
    };
    const urls = await holvo.waitFor(established, "both tunnels established");
    assert.deepEqual(urls.sort(), [`http://web.localhost:${ports.http}`, `https://web.localhost:${ports.https}`]);
    tunnelHost = `web.localhost:${ports.http}`;
    await portOpen(ports.inspect, "the inspector's port");
    pageUrl = `http://127.0.0.1:${ports.inspect}/http/in`;
    browser = await launchBrowser();
    browser.context.on("response", (res) => {
      if (res.status() >= 400) badLoads.push(`${res.status()} ${res.url()}`);
    });
    browser.context.on("requestfailed", (req) => badLoads.push(`failed ${req.url()}`));
  });

  await step("the empty page lists the tunnels' public URLs as links, with the page's styles and icons", async () => {
    session = await openPage(browser.context, pageUrl);
    const { page, consoleLines } = session;
    const well = page.locator(".well");
    assert.equal(await well.locator("h4").textContent(), "No requests to display yet");
    const links = well.locator("a");
    const publicUrls = [`http://web.localhost:${ports.http}`, `https://web.localhost:${ports.https}`];
    assert.deepEqual((await links.allTextContents()).sort(), publicUrls);
    for (let i = 0; i < publicUrls.length; i++) {
      assert.equal(await links.nth(i).getAttribute("href"), await links.nth(i).textContent());
      assert.equal(await links.nth(i).getAttribute("target"), "_blank");
    }
    assert.equal(await page.locator("h4", { hasText: "All Requests" }).isVisible(), false);

    // The stylesheet took (the bar is dark) and the icon sprite loads as an
    // image from the inspector's own files.
    const looks = await page.evaluate(() => ({
      bar: getComputedStyle(document.querySelector(".navbar-inverse .navbar-inner")).backgroundColor,
      icon: getComputedStyle(document.querySelector(".icon-time")).backgroundImage,
    }));
    assert.notEqual(looks.bar, "rgba(0, 0, 0, 0)", "the navigation bar has no background: no stylesheet");
    const sprite = looks.icon.match(/^url\("(.+)"\)$/)?.[1];
    assert.ok(sprite, `the icons have no sprite: ${looks.icon}`);
    const res = await page.request.get(sprite);
    assert.equal(res.status(), 200);
    assert.equal(res.headers()["content-type"], "image/png");

    await within(consoleLines.said("connected websocket for real-time updates"), "the page's WebSocket");
    await page.screenshot({ path: screenshotPath("inspector-live-empty.png"), fullPage: true });
  });

  await step("a visitor's request arrives live over the WebSocket and becomes active", async () => {
    const { page } = session;
    const answer = await visit("/data.json?q=live", { "X-Probe": "first" });
    assert.equal(answer.status, 200);
    assert.deepEqual(JSON.parse(answer.body), dataJson);
    const seen = await service.nextRequest();
    assert.equal(seen.url, "/data.json?q=live");

    await rowCount(page, 1);
    assert.equal(await page.locator(".well").isVisible(), false);
    assert.equal(await page.locator("h4", { hasText: "All Requests" }).isVisible(), true);
    assert.equal(await page.locator(`${rows}.selected .path`).textContent(), "GET /data.json");
    assert.equal((await page.locator(`${rows} .status`).textContent()).trim(), "200 OK");
    assert.match((await page.locator(`${rows} .duration`).textContent()).trim(), /^\d+(\.\d+)?(ms|s)$/);
    assert.equal(await page.locator(".request h3").textContent(), "GET /data.json");
    assert.equal(await page.locator(".response h3").textContent(), "200 OK");
    assert.ok((await classes(page.locator(".response h3"))).includes("text-info"));
    assert.equal(await page.locator(".times .ip").textContent(), "127.0.0.1");
    // Start is in seconds since the epoch: the request was made just now.
    const started = Date.parse(await page.locator(".times .start").getAttribute("title"));
    assert.ok(Math.abs(started - Date.now()) < 10 * 60 * 1000, `start ${new Date(started).toISOString()}`);
  });

  await step("the request's Summary, Headers, Raw and Binary tabs", async () => {
    const { page } = session;
    assert.deepEqual(await texts(page, ".request .panel >> nth=0 >> table.params tr"), ['q["live"]']);

    await selectTab(page, "request", "Headers");
    assert.equal(await panel(page, "request", "Summary").isVisible(), false);
    const headers = await texts(page, ".request .panel >> nth=1 >> table.params tr");
    assert.ok(headers.includes('X-Probe["first"]'), headers.join("\n"));

    await selectTab(page, "request", "Raw");
    const raw = await panel(page, "request", "Raw").locator("code").textContent();
    assert.ok(raw.startsWith("GET /data.json?q=live HTTP/1.1\r\n"), raw);
    assert.ok(raw.includes("\r\nX-Probe: first\r\n"), raw);
    assert.ok(raw.endsWith("\r\n\r\n"), raw);

    await selectTab(page, "request", "Binary");
    const lines = (await panel(page, "request", "Binary").locator("code").textContent()).split("\n");
    assert.equal(lines[0], "47 45 54 20 2f 64 61 74 \tG E T   / d a t ");
    assert.equal(lines.map((l) => l.split("\t")[0]).join("").replace(/ /g, ""), Buffer.from(raw).toString("hex"));
    await selectTab(page, "request", "Summary");
  });

  await step("a JSON response body is pretty-printed", async () => {
    const { page } = session;
    const summary = panel(page, "response", "Summary");
    const size = Buffer.byteLength(JSON.stringify(dataJson));
    assert.equal(await summary.locator("h6").first().textContent(), `${size} bytes application/json`);
    assert.equal(await summary.locator("pre code").textContent(), JSON.stringify(dataJson, null, 4));
    assert.deepEqual(await summary.locator("pre code span.number").allTextContents(), ["1", "2", "3"]);
    assert.equal(await summary.locator(".alert").isVisible(), false);
    await page.screenshot({ path: screenshotPath("inspector-live.png"), fullPage: true });
  });

  await step("a body that is not the JSON it claims shows the parse error", async () => {
    const { page } = session;
    const answer = await visit("/broken.json");
    assert.equal(answer.body, brokenJson);
    await service.nextRequest();
    await rowCount(page, 2);
    await page.locator(rows).first().click();
    assert.equal(await page.locator(".request h3").textContent(), "GET /broken.json");
    const summary = panel(page, "response", "Summary");
    assert.equal(await summary.locator("pre code").textContent(), brokenJson, "shown as it came");
    const alert = summary.locator(".alert");
    assert.equal(await alert.isVisible(), true);
    assert.notEqual((await alert.textContent()).trim(), "");
    const marked = await page.evaluate(() => [...document.querySelectorAll(".response code, .response code *")]
      .filter((e) => e.style.backgroundColor === "orange").length);
    assert.equal(marked, 1, "the place of the error is marked");
  });

  await step("a 404 answer's status heading has the warning style", async () => {
    const { page } = session;
    const answer = await visit("/missing");
    assert.equal(answer.status, 404);
    await service.nextRequest();
    await rowCount(page, 3);
    await page.locator(rows).first().click();
    assert.equal(await page.locator(`${rows}.selected .status`).textContent(), "404 Not Found");
    const heading = page.locator(".response h3");
    assert.equal(await heading.textContent(), "404 Not Found");
    assert.ok((await classes(heading)).includes("text-warning"), await heading.getAttribute("class"));
    await page.screenshot({ path: screenshotPath("inspector-live-404.png"), fullPage: true });
  });

  await step("Replay sends the request to the local service again and lists it", async () => {
    const { page } = session;
    await page.locator(rows).nth(2).click();
    assert.equal(await page.locator(".request h3").textContent(), "GET /data.json");
    const answered = page.waitForResponse((res) => new URL(res.url()).pathname === "/http/in/replay");
    await page.locator(".request button", { hasText: "Replay" }).click();
    assert.equal((await answered).status(), 200);

    const again = await service.nextRequest();
    assert.equal(again.method, "GET");
    assert.equal(again.url, "/data.json?q=live");
    assert.equal(again.headers["x-probe"], "first");
    await rowCount(page, 4);
    assert.deepEqual(await texts(page, `${rows} .path`),
      ["GET /data.json", "GET /missing", "GET /broken.json", "GET /data.json"]);
    assert.equal((await page.locator(`${rows} .status`).first().textContent()).trim(), "200 OK");
  });

  await step("the first page loaded every file and reached no other host, without script errors", async () => {
    assert.deepEqual(session.errors, []);
    assert.deepEqual(badLoads, []);
    assert.deepEqual(session.requests.filter((url) => new URL(url).host !== new URL(pageUrl).host), []);
  });

  await step("a reload lists the kept transactions, newest first, the newest active", async () => {
    const { page, consoleLines } = session;
    const before = await texts(page, `${rows} .path`);
    consoleLines.length = 0;
    await page.reload();
    await rowCount(page, 4);
    assert.deepEqual(await texts(page, `${rows} .path`), before);
    assert.deepEqual(await texts(page, `${rows} .status`), ["200 OK", "404 Not Found", "200 OK", "200 OK"]);
    assert.equal(await page.locator(`${rows}.selected .path`).textContent(), "GET /data.json");
    assert.equal(await page.locator(".well").isVisible(), false);
    await page.locator(rows).nth(1).click();
    assert.equal(await page.locator(".response h3").textContent(), "404 Not Found");
    await within(consoleLines.said("connected websocket for real-time updates"), "the reloaded page's WebSocket");
    await page.screenshot({ path: screenshotPath("inspector-live-reload.png"), fullPage: true });
    assert.deepEqual(session.errors, []);
    assert.deepEqual(badLoads, []);
  });

  await step("a gzip JSON answer is shown decoded and pretty-printed", async () => {
    const { page } = session;
    await visit("/data.json.gz");
    await service.nextRequest();
    await rowCount(page, 5);
    await page.locator(rows).first().click();
    const summary = panel(page, "response", "Summary");
    assert.equal(await summary.locator("pre code").textContent(), JSON.stringify(dataJson, null, 4));
    assert.match(await summary.locator(".decoded-note").textContent(), /^Decoded from gzip: \d+ bytes as sent/);
    assert.equal(await summary.locator(".alert").isVisible(), false);
  });

  await step("Edit & send: the edited request reaches the service and comes back marked as a replay", async () => {
    const { page } = session;
    await page.locator(".request button.edit-replay").click();
    const editor = page.locator("textarea.raw-editor");
    await editor.fill((await editor.inputValue()).replace("GET /data.json.gz", "GET /data.json?edited=1"));
    const answered = page.waitForResponse((res) => new URL(res.url()).pathname.endsWith("/replay"));
    await page.locator("button.send-edited").click();
    assert.equal((await answered).status(), 202);
    assert.match(await page.locator(".replay-feedback").textContent(), /^Edited request sent/);
    const edited = await service.nextRequest();
    assert.equal(edited.url, "/data.json?edited=1");
    await rowCount(page, 6);
    assert.equal(await page.locator(`${rows} .path`).first().textContent(), "GET /data.json");
    assert.equal((await page.locator(`${rows} .mark`).first().textContent()).trim(), "replay");
    // The earlier replay is marked too; visitors' requests are not.
    assert.deepEqual((await texts(page, `${rows} .mark`)).filter((m) => m === "replay").length, 2);
  });

  await step("Clear empties the page's list and the inspector's", async () => {
    const { page } = session;
    await page.locator("button.clear-list").click();
    await page.locator(".well").waitFor();
    const kept = await page.request.get(`http://127.0.0.1:${ports.inspect}/api/requests`);
    assert.deepEqual(await kept.json(), { requests: [] });
    assert.deepEqual(session.errors, []);
  });

  await step("holvo and holvod ran without a crash or a sanitizer report", async () => {
    for (const p of [holvo, holvod]) {
      assert.equal(p.running(), true);
      assert.doesNotMatch(p.output(), /Sanitizer|runtime error:/);
    }
  });
} finally {
  await session?.page.close().catch(() => {});
  await browser?.close().catch(() => {});
  await holvo?.stop();
  await holvod?.stop();
  await service?.close();
  rmSync(work, { recursive: true, force: true });
}

const passed = results.filter((r) => r.ok).length;
console.log(`${passed} passed, ${results.length - passed} failed`);
process.exitCode = passed === results.length ? 0 : 1;
// Should something still hold the event loop, the run ends all the same.
setTimeout(() => process.exit(), kWaitMs).unref();
