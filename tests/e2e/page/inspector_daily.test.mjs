// What the inspector page offers for daily use, in headless Chromium on a
// stand-in inspector: the filter, Clear, Copy as curl (run against a local
// server), Edit & send, replay feedback and marks, decoded bodies, image
// previews, long header values, the keyboard, a 400 px window, the feed's
// reconnection, and 10,000 transactions.
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { readFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { test } from "node:test";
import { promisify } from "node:util";

import { payload, txn } from "./fixtures.mjs";
import { Events, kWaitMs, openPage, screenshotPath, startInspector, useStagedBrowser } from "./harness.mjs";

const staged = useStagedBrowser();

// Far beyond what a working page needs, far below what a frozen one takes.
const kFrozenMs = 30000;

async function withPage(data, body, options) {
  const inspector = await startInspector(staged.assets.dir, data, options);
  const { page, errors, requests } = await openPage(staged.browser.context, inspector.url);
  try {
    await body(page, inspector);
    assert.deepEqual(errors, []);
    const host = new URL(inspector.url).host;
    assert.deepEqual(requests.filter((url) => !url.startsWith("data:") && new URL(url).host !== host), []);
  } finally {
    await page.close();
    await inspector.close();
  }
}

const rows = "table.txns tr";
const paths = (page) => page.locator(`${rows} .path`).allTextContents();
const rowCount = (page, n) => page.waitForFunction((n) => document.querySelectorAll("table.txns tr").length === n, n);
const selectedPath = (page) => page.locator(`${rows}.selected .path`).textContent();
const respSummary = ".response .panel >> nth=0";

const mixed = () => [
  txn({ req: { path: "/api/users" }, resp: { status: "200 OK" } }),
  txn({ req: { method: "POST", path: "/api/login" }, resp: { status: "401 Unauthorized" } }),
  txn({ req: { path: "/old", header: { Host: ["other.example.test"] } }, resp: { status: "301 Moved Permanently" } }),
  txn({ req: { path: "/boom" }, resp: { status: "502 Bad Gateway" } }),
  txn({ req: { method: "DELETE", path: "/api/users/7" }, resp: { status: "404 Not Found" } }),
];

test("the filter narrows the list by method, path, status and host as one types; status classes toggle", async () => {
  await withPage(payload(mixed()), async (page) => {
    const filter = page.locator("input.filter-text");
    const cases = [
      ["api", ["GET /api/users", "POST /api/login", "DELETE /api/users/7"]],
      ["post", ["POST /api/login"]],
      ["unauthorized", ["POST /api/login"]],
      ["other.example", ["GET /old"]],
      ["users 404", ["DELETE /api/users/7"]],
      ["nothing-like-this", []],
      ["", ["GET /api/users", "POST /api/login", "GET /old", "GET /boom", "DELETE /api/users/7"]],
    ];
    for (const [text, want] of cases) {
      await filter.fill(text);
      await rowCount(page, want.length);
      assert.deepEqual(await paths(page), want, text);
    }
    assert.equal(await page.locator(".no-match").isVisible(), false);

    const group = (name) => page.locator(".status-groups button", { hasText: name });
    await group("4xx").click();
    await rowCount(page, 2);
    assert.deepEqual(await paths(page), ["POST /api/login", "DELETE /api/users/7"]);
    await group("5xx").click();
    await rowCount(page, 3);
    await filter.fill("boom");
    await rowCount(page, 1);
    assert.deepEqual(await paths(page), ["GET /boom"]);
    await group("4xx").click();
    await group("5xx").click();
    await filter.fill("");
    await rowCount(page, 5);
  });
});

test("Clear empties the list through the API, and so does the feed's clear message", async () => {
  let answer = { status: 500, body: { error: "no can do" } };
  await withPage(payload(mixed()), async (page, inspector) => {
    await inspector.connected();
    await page.locator("button.clear-list").click();
    const refused = await inspector.nextApiCall();
    assert.equal(refused.method, "DELETE");
    assert.equal(refused.path, "/api/requests");
    assert.equal(refused.headers["x-holvo-inspector"], "1");
    assert.equal(await page.locator(".list-notice").textContent(), "Not cleared: no can do");
    assert.equal(await page.locator(rows).count(), 5);

    answer = { status: 200, body: { cleared: 5 } };
    await page.locator("button.clear-list").click();
    await inspector.nextApiCall();
    await page.locator(".well").waitFor();
    assert.equal(await page.locator(rows).count(), 0);

    // Another page (or a script) cleared: the feed says so.
    inspector.push(txn({ req: { path: "/new" } }));
    await rowCount(page, 1);
    inspector.push({ Event: "clear" });
    await page.locator(".well").waitFor();
    inspector.push(txn({ req: { path: "/after" } }));
    await rowCount(page, 1);
    assert.equal(await selectedPath(page), "GET /after");
  }, { api: () => answer });
});

// A local server that notes what each request brought, bytes and all.
async function startEcho() {
  const seen = new Events();
  const server = createServer((req, res) => {
    const parts = [];
    req.on("data", (d) => parts.push(d));
    req.on("end", () => {
      seen.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(parts) });
      res.end("ok");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, next: () => seen.next("a request from curl"),
           close: () => new Promise((resolve) => server.close(resolve)) };
}

test("Copy as curl gives a command that sends the same request through the tunnel's URL", async () => {
  const echo = await startEcho();
  const text = txn({ publicUrl: echo.url, req: { method: "POST", path: "/submit", params: { q: ["it's"] },
    header: { "Content-Type": ["application/json"], "X-Token": ["a'b \"c\" $HOME"] }, data: '{"name": "O\'Brien $x"}' } });
  const bytes = Buffer.from([0, 1, 2, 0x27, 0x5c, 0x25, 0x31, 0xff, 0x80, 0x0a, 0x35]);
  const binary = txn({ publicUrl: echo.url, req: { method: "PUT", path: "/blob",
    header: { "Content-Type": ["application/octet-stream"] }, data: bytes } });
  try {
    await withPage(payload([text, binary]), async (page) => {
      const run = async () => {
        await page.locator("button.copy-curl").click();
        const command = await page.locator("pre.curl-text").textContent();
        await promisify(execFile)("bash", ["-c", command], { timeout: kWaitMs });
        return { command, got: await echo.next(), note: await page.locator(".curl-note").textContent() };
      };
      const first = await run();
      assert.match(first.command, new RegExp(`^curl -X 'POST' '${echo.url}/submit\\?q=`));
      assert.equal(first.got.method, "POST");
      assert.equal(first.got.url, "/submit?q=it%27s");
      assert.equal(first.got.headers["x-token"], "a'b \"c\" $HOME");
      assert.equal(first.got.headers["content-type"], "application/json");
      assert.equal(first.got.body.toString(), '{"name": "O\'Brien $x"}');
      assert.equal(first.note, "");

      await page.locator(rows).nth(1).click();
      const second = await run();
      assert.equal(second.got.method, "PUT");
      assert.deepEqual(second.got.body, bytes);
      assert.match(second.command, /--data-binary @-$/);
      assert.match(second.note, /binary.*--data-binary @-/);
    });
  } finally {
    await echo.close();
  }
});

test("Edit & send replays the edited request; replays give feedback and come back marked", async () => {
  const captured = txn({ req: { method: "POST", path: "/orders", header: { "Content-Type": ["text/plain"] }, data: "one" } });
  let answer = { status: 202, body: { replayed: captured.Id, edited: true } };
  await withPage(payload([captured]), async (page, inspector) => {
    await inspector.connected();
    await page.locator("button.edit-replay").click();
    const editor = page.locator("textarea.raw-editor");
    const shown = await editor.inputValue();
    assert.equal(shown, Buffer.from(captured.Req.Raw, "base64").toString().replace(/\r\n/g, "\n"));
    await editor.fill(shown.replace("/orders", "/orders?dry=1").replace(/one$/, "two and more"));
    await page.locator("button.send-edited").click();
    const sent = await inspector.nextApiCall();
    assert.equal(sent.method, "POST");
    assert.equal(sent.path, `/api/requests/${captured.Id}/replay`);
    assert.equal(sent.headers["content-type"], "message/http");
    assert.equal(sent.headers["x-holvo-inspector"], "1");
    // The text box's lines end in CR LF again; the new body's length is told.
    assert.equal(sent.body, "POST /orders?dry=1 HTTP/1.1\r\nContent-Type: text/plain\r\n" +
      "Host: app.example.test\r\nContent-Length: 12\r\n\r\ntwo and more");
    // The page shows the answer once it has come: wait for it, not for the call.
    await page.locator(".replay-feedback", { hasText: /^Edited request sent/ }).waitFor();
    assert.equal(await editor.isVisible(), false);

    // Refused: the reason is shown.
    answer = { status: 409, body: { error: "Request body was cut at capture and can't be replayed" } };
    await page.locator("button.edit-replay").click();
    await page.locator("button.send-edited").click();
    await inspector.nextApiCall();
    await page.locator(".replay-feedback.text-error").waitFor();
    assert.equal(await page.locator(".replay-feedback").textContent(),
      "Replay refused: Request body was cut at capture and can't be replayed");

    await page.locator(".request button", { hasText: "Replay" }).click();
    await inspector.nextReplay();
    await page.locator(".replay-feedback.text-success").waitFor();

    // The replayed exchange arrives through the feed, marked in the list.
    inspector.push(txn({ req: { method: "POST", path: "/orders" }, replay: true, clientAddr: "127.0.0.1" }));
    await rowCount(page, 2);
    assert.deepEqual(await page.locator(`${rows} .mark`).allTextContents(), ["replay", ""]);
  }, { api: () => answer });
});

test("bodies: gzip JSON shown decoded and pretty, raster images previewed, SVG shown as text", async () => {
  const json = '{"a":[1,2],"b":"x"}';
  const png = readFileSync(join(staged.assets.dir, "static/img/glyphicons-halflings.png"));
  const svg = '<svg xmlns="http://www.w3.org/2000/svg" onload="window.pwned=1"><script>window.pwned=2</script></svg>';
  const txns = [
    txn({ resp: { header: { "Content-Type": ["application/json"], "Content-Encoding": ["gzip"] },
      data: Buffer.from([0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 0, 3, 0xff]), decoded: { encoding: "gzip", text: json } } }),
    txn({ resp: { header: { "Content-Type": ["image/png"] }, data: png } }),
    txn({ resp: { header: { "Content-Type": ["image/svg+xml"] }, data: svg } }),
  ];
  await withPage(payload(txns), async (page) => {
    const summary = page.locator(respSummary);
    assert.equal(await summary.locator("pre code").textContent(), JSON.stringify(JSON.parse(json), null, 4));
    assert.match(await summary.locator(".decoded-note").textContent(), /^Decoded from gzip: 11 bytes as sent, 19 bytes decoded/);
    assert.equal(await summary.locator(".alert").isVisible(), false);

    await page.locator(rows).nth(1).click();
    const img = summary.locator("img.preview");
    await page.waitForFunction(() => document.querySelector(".response img.preview")?.naturalWidth > 0);
    assert.ok((await img.getAttribute("src")).startsWith("data:image/png;base64,iVBOR"));

    await page.locator(rows).nth(2).click();
    assert.equal(await summary.locator("img").count(), 0);
    assert.equal(await summary.locator("pre code").textContent(), svg);
    assert.equal(await summary.locator("pre code svg").count(), 0);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  });
});

test("long header values, status texts and paths wrap inside the page", async () => {
  const jwt = "eyJhbGciOiJIUzI1NiJ9." + "x".repeat(3000) + ".sig";
  const long = txn({
    req: { path: "/" + "segment/".repeat(200), header: { Authorization: [`Bearer ${jwt}`], Cookie: ["a=" + "y".repeat(2000)] } },
    resp: { status: "200 " + "Very Long Status Text ".repeat(40) },
  });
  await withPage(payload([long]), async (page) => {
    await page.locator(".request .nav-pills a", { hasText: "Headers" }).click();
    const width = await page.evaluate(() => ({ doc: document.documentElement.scrollWidth, view: window.innerWidth }));
    assert.ok(width.doc <= width.view, `the page is ${width.doc} px wide in a ${width.view} px window`);
    const box = (selector) => page.locator(selector).first().boundingBox();
    const list = await box("table.txns");
    const detail = await box(".request");
    const headers = await page.locator(".request .panel").nth(1).locator("table.params").boundingBox();
    assert.ok(list.x + list.width <= detail.x, "the list overlaps the detail pane");
    assert.ok(headers.x + headers.width <= detail.x + detail.width + 1, "the header table is wider than its pane");
    assert.ok(headers.height > 200, "the long values do not wrap");
  });
});

test("keyboard: / focuses the filter, j/k and the arrows move the selection, Enter opens a focused row", async () => {
  await withPage(payload(mixed()), async (page) => {
    assert.equal(await selectedPath(page), "GET /api/users");
    for (const [key, want] of [["j", "POST /api/login"], ["ArrowDown", "GET /old"], ["k", "POST /api/login"],
      ["ArrowUp", "GET /api/users"], ["ArrowUp", "GET /api/users"]]) {
      await page.keyboard.press(key);
      assert.equal(await selectedPath(page), want, key);
      assert.equal(await page.locator(".request h3").textContent(), want);
      assert.equal(await page.evaluate(() => document.activeElement.querySelector(".path")?.textContent), want);
    }
    await page.locator(rows).nth(3).focus();
    await page.keyboard.press("Enter");
    assert.equal(await selectedPath(page), "GET /boom");

    await page.keyboard.press("/");
    assert.equal(await page.evaluate(() => document.activeElement.className.includes("filter-text")), true);
    await page.keyboard.type("login");
    await rowCount(page, 1);
    // Typing in the filter moves nothing.
    assert.equal(await selectedPath(page).catch(() => "none"), "none");
  });
});

test("in a 400 px window the navigation bar and both columns fit", async () => {
  await withPage(payload(mixed()), async (page) => {
    await page.setViewportSize({ width: 400, height: 900 });
    await page.locator(".request h3").waitFor();
    const fit = await page.evaluate(() => ({
      doc: document.documentElement.scrollWidth,
      nav: document.querySelector(".navbar .nav li").getBoundingClientRect().right,
      list: document.querySelector("table.txns").getBoundingClientRect().right,
      detail: document.querySelector(".request").getBoundingClientRect().right,
      filter: document.querySelector("button.clear-list").getBoundingClientRect().right,
    }));
    for (const [what, right] of Object.entries(fit)) assert.ok(right <= 400, `${what} reaches ${right} px`);
    await page.screenshot({ path: screenshotPath("inspector-400px.png"), fullPage: true });
  });
});

test("the feed reconnects by itself after the inspector restarts, and the list is read again", async () => {
  const kept = txn({ req: { path: "/kept-by-the-new-inspector" } });
  let inspector = await startInspector(staged.assets.dir, payload(mixed()));
  const { page, errors, consoleLines } = await openPage(staged.browser.context, inspector.url);
  try {
    await inspector.connected();
    await consoleLines.said("connected websocket for real-time updates");
    const banner = page.locator(".feed-state");
    assert.equal(await banner.isVisible(), false);
    const port = inspector.port;
    await inspector.close();
    await banner.waitFor();
    assert.match(await banner.textContent(), /^disconnected/);
    // Down for a while: the page keeps trying, further apart.
    consoleLines.length = 0;
    inspector = await startInspector(staged.assets.dir, payload([]), {
      port,
      api: (call) => call.path.startsWith("/api/requests") ? { body: { requests: [kept] } }
        : { body: { status: "online", tunnels: [{ name: "a-http", url: "http://a.example.test", protocol: "http", local_addr: "127.0.0.1:1" }] } },
    });
    await inspector.connected();
    await banner.waitFor({ state: "hidden" });
    await rowCount(page, 1);
    assert.deepEqual(await paths(page), ["GET /kept-by-the-new-inspector"]);
    assert.equal(await selectedPath(page), "GET /kept-by-the-new-inspector");
    inspector.push(txn({ req: { path: "/live-again" } }));
    await rowCount(page, 2);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await inspector.close();
  }
});

test("10,000 transactions: the list shows soon after the last arrives, capped with Show more", async () => {
  const count = 10000;
  const inspector = await startInspector(staged.assets.dir, payload());
  const page = await staged.browser.context.newPage();
  const errors = [];
  page.on("pageerror", (err) => errors.push(err));
  // Notes when the page's feed got its latest message.
  await page.addInitScript(() => {
    const Native = window.WebSocket;
    window.WebSocket = function (url) {
      const ws = new Native(url);
      ws.addEventListener("message", () => { window.lastMessageAt = performance.now(); });
      return ws;
    };
  });
  try {
    await page.goto(inspector.url);
    await inspector.connected();
    for (let i = 0; i < count; i++) inspector.push(txn({ req: { path: `/n${i}` } }));
    const shownAfter = await page.waitForFunction((last) =>
      document.querySelector("table.txns tr .path")?.textContent === last && performance.now() - window.lastMessageAt,
      `GET /n${count - 1}`, { timeout: kFrozenMs, polling: "raf" });
    console.log(`${count} transactions: the newest row showed ${Math.round(await shownAfter.jsonValue())} ms ` +
      "after the last message arrived");
    // The rest of the rows up to the cap follow, and the count tells the rest.
    await page.waitForFunction(() => document.querySelectorAll("table.txns tr").length === 2000, null, { timeout: kFrozenMs });
    assert.match(await page.locator(".shown-count").textContent(), new RegExp(`Showing 2000 of ${count}\\.`));
    const paths = await page.locator(`${rows} .path`).allTextContents();
    assert.equal(paths[0], `GET /n${count - 1}`);
    assert.equal(paths[1999], `GET /n${count - 2000}`);
    // Everything is kept: the filter finds the oldest.
    await page.locator("input.filter-text").fill("/n0");
    await page.waitForFunction(() => [...document.querySelectorAll("table.txns tr .path")].some((p) => p.textContent === "GET /n0"),
      null, { timeout: kFrozenMs });
    await page.locator("input.filter-text").fill("");
    await page.locator("button.show-more").click({ timeout: kFrozenMs });
    await page.waitForFunction((n) => document.querySelectorAll("table.txns tr").length === n, 4000, { timeout: kFrozenMs });
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await inspector.close();
  }
});
