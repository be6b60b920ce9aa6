// The inspector page in headless Chromium, served with the store's files by
// a stand-in inspector that feeds it transactions over its WebSocket.
import assert from "node:assert/strict";
import { test } from "node:test";

import { payload, tunnel, txn } from "./fixtures.mjs";
import { openPage, screenshotPath, startInspector, useStagedBrowser } from "./harness.mjs";

const staged = useStagedBrowser();

// Opens the page on a fresh inspector holding `data`; the test body gets the
// page and the inspector, and the page must end without script errors and
// without having reached any other host.
async function withPage(data, body, options) {
  const inspector = await startInspector(staged.assets.dir, data, options);
  const { page, consoleLines, errors, requests } = await openPage(staged.browser.context, inspector.url);
  try {
    await body(page, inspector, consoleLines);
    assert.deepEqual(errors, []);
    const host = new URL(inspector.url).host;
    assert.deepEqual(requests.filter((url) => new URL(url).host !== host), []);
  } finally {
    await page.close();
    await inspector.close();
  }
}

const rows = "table.txns tr";
const texts = (page, selector) => page.locator(selector).allTextContents().then((all) => all.map((t) => t.trim()));
const rowCount = (page, n) => page.waitForFunction((n) => document.querySelectorAll("table.txns tr").length === n, n);
const reqPanel = (page, tab) => page.locator(".request .panel").nth(["Summary", "Headers", "Raw", "Binary"].indexOf(tab));
const respPanel = (page, tab) => page.locator(".response .panel").nth(["Summary", "Headers", "Raw", "Binary"].indexOf(tab));

test("empty page lists the tunnels; the feed adds transactions on top, the first one becomes active", async () => {
  const tunnels = [tunnel("http://app.example.test"), tunnel("tcp://example.test:41234", "127.0.0.1:22")];
  await withPage(payload([], tunnels), async (page, inspector, consoleLines) => {
    const well = page.locator(".well");
    assert.equal(await well.locator("h4").textContent(), "No requests to display yet");
    assert.equal((await well.locator("h5").textContent()).trim(), "To get started, make a request to one of your tunnel URLs:");
    const links = well.locator("a");
    assert.deepEqual(await links.allTextContents(), tunnels.map((t) => t.PublicUrl));
    for (const [i, t] of tunnels.entries()) {
      assert.equal(await links.nth(i).getAttribute("href"), t.PublicUrl);
      assert.equal(await links.nth(i).getAttribute("target"), "_blank");
    }
    assert.equal(await page.locator("text=All Requests").isVisible(), false);

    await inspector.connected();
    await consoleLines.said("connected websocket for real-time updates");
    const first = txn({ req: { path: "/first" } });
    inspector.push(first);
    await rowCount(page, 1);
    assert.equal(await well.isVisible(), false);
    assert.equal(await page.locator("h4", { hasText: "All Requests" }).isVisible(), true);
    assert.equal(await page.locator(`${rows}.selected .path`).textContent(), "GET /first");
    assert.equal(await page.locator(".request h3").textContent(), "GET /first");

    // A message that is not JSON is dropped; later ones still arrive.
    inspector.push("not a transaction");
    inspector.push(txn({ req: { path: "/second" } }));
    await rowCount(page, 2);
    assert.deepEqual(await texts(page, `${rows} .path`), ["GET /second", "GET /first"]);
    assert.equal(await page.locator(`${rows}.selected .path`).textContent(), "GET /first");
    assert.equal(await page.locator(".request h3").textContent(), "GET /first");

    await page.locator(rows).first().click();
    assert.equal(await page.locator(`${rows}.selected .path`).textContent(), "GET /second");
    assert.equal(await page.locator(".request h3").textContent(), "GET /second");
  });
});

test("durations, status styles and the client address", async () => {
  const statuses = [
    ["200 OK", "text-info"],
    ["304 Not Modified", "muted"],
    ["404 Not Found", "text-warning"],
    ["503 Service Unavailable", "text-error"],
    ["101 Switching Protocols", ""],
  ];
  const durations = [[1234567, "1.23ms"], [1500000000, "1.5s"], [1000000000, "1000ms"], [0, "0ms"], [2000000, "2ms"]];
  const txns = statuses.map(([status], i) => txn({ resp: { status }, duration: durations[i][0] }));
  await withPage(payload(txns), async (page) => {
    assert.deepEqual(await texts(page, `${rows} .duration`), durations.map(([, text]) => text));
    assert.deepEqual(await texts(page, `${rows} .status`), statuses.map(([status]) => status));
    for (const [i, [status, cls]] of statuses.entries()) {
      await page.locator(rows).nth(i).click();
      const heading = page.locator(".response h3");
      assert.equal(await heading.textContent(), status);
      const styles = (await heading.getAttribute("class")).split(" ").filter((c) => /^(text-|muted)/.test(c));
      assert.deepEqual(styles, cls ? [cls] : [], status);
      assert.equal(await page.locator(".times .duration").textContent(), durations[i][1]);
    }
    assert.equal(await page.locator(".times .ip").textContent(), "1.2.3.4");
    assert.equal(await page.locator(".times .start").textContent(), "", "a Start of 0 shows no time");

    const hex = await page.evaluate(() => hexRepr([0x47, 0x45, 0x54]));
    assert.equal(hex, "47 45 54 " + " ".repeat(15) + "\tG E T ");
    assert.equal(await page.evaluate(() => hexRepr([])), "");
  });
});

test("request and response tabs, kept across selections, and replay", async () => {
  const start = Math.floor(Date.now() / 1000) - 120;
  const shown = txn({
    start,
    req: { method: "GET", path: "/search", params: { q: ["holvo"], tag: ["a", "b"] }, header: { Accept: ["*/*"] } },
    resp: { header: { "Content-Type": ["application/json"] }, data: '{"hits":[1,2],"ok":true}' },
  });
  const other = txn({ req: { path: "/other" } });
  await withPage(payload([shown, other]), async (page, inspector) => {
    const time = page.locator(".times .start");
    assert.equal(await time.getAttribute("title"), new Date(start * 1000).toISOString());
    assert.equal(await time.textContent(), "2 minutes ago");

    const summary = reqPanel(page, "Summary");
    assert.equal(await summary.isVisible(), true);
    assert.equal(await summary.locator("h6").first().textContent(), "Query Params");
    assert.deepEqual(await texts(page, ".request .panel >> nth=0 >> table.params tr"),
      ['q["holvo"]', 'tag["a","b"]']);
    assert.equal(await reqPanel(page, "Headers").isVisible(), false);

    const respBody = respPanel(page, "Summary").locator("pre code");
    assert.equal(await respPanel(page, "Summary").locator("h6").first().textContent(), "24 bytes application/json");
    assert.equal(await respBody.textContent(), '{\n    "hits": [\n        1,\n        2\n    ],\n    "ok": true\n}');
    assert.deepEqual(await respBody.locator("span.number").allTextContents(), ["1", "2"]);
    await page.screenshot({ path: screenshotPath("inspector.png"), fullPage: true });

    await page.locator(".request .nav-pills a", { hasText: "Headers" }).click();
    assert.equal(await summary.isVisible(), false);
    assert.deepEqual(await texts(page, ".request .panel >> nth=1 >> table.params tr"),
      ['Accept["*/*"]', 'Host["app.example.test"]']);
    assert.equal(await page.locator(".request .nav-pills li.active").textContent().then((t) => t.trim()), "Headers");

    await page.locator(".response .nav-pills a", { hasText: "Raw" }).click();
    assert.equal(await respPanel(page, "Raw").locator("code.http").textContent(),
      'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{"hits":[1,2],"ok":true}');

    // Each section keeps its tab when another transaction is shown.
    await page.locator(rows).nth(1).click();
    assert.equal(await page.locator(".request h3").textContent(), "GET /other");
    assert.equal(await reqPanel(page, "Headers").isVisible(), true);
    assert.equal(await respPanel(page, "Raw").isVisible(), true);

    await page.locator(".request .nav-pills a", { hasText: "Binary" }).click();
    const dump = await reqPanel(page, "Binary").locator("code").textContent();
    assert.equal(dump.split("\n")[0], "47 45 54 20 2f 6f 74 68 \tG E T   / o t h ");
    assert.equal(dump.split("\n").length, Math.ceil(Buffer.from(other.Req.Raw, "base64").length / 8));

    await page.locator(rows).first().click();
    await page.locator(".request button", { hasText: "Replay" }).click();
    const replay = await inspector.nextReplay();
    assert.equal(replay.method, "POST");
    assert.match(replay.contentType, /^application\/x-www-form-urlencoded/);
    assert.equal(replay.body, `txnid=${shown.Id}`);
    assert.equal(replay.inspectorHeader, "1", "the replay carries the inspector's header");
    assert.equal(await page.locator(".response button").isVisible(), false, "the response has no button");
  });
});

test("bodies: errors marked, forms, binary messages and escaping", async () => {
  const xml = "<a>\n<b>\n</a>";
  // A missing comma: the parser stops at the quote before b (offset 8) and
  // reports the bytes it consumed.
  const badJson = '{"a": 1 "b": 2}';
  const png = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0xff]);
  const txns = [
    txn({ resp: { header: { "Content-Type": ["text/xml"] }, data: xml, error: "element <b> closed by </a>", errorOffset: 8 } }),
    txn({ resp: { header: { "Content-Type": ["application/json"] }, data: badJson, error: "invalid character '\"' after object key:value pair", errorOffset: 9 } }),
    txn({
      req: { method: "POST", path: "/form", header: { "Content-Type": ["application/x-www-form-urlencoded"] },
             data: "b=2&a=1&a=3", form: { a: ["1", "3"], b: ["2"] } },
    }),
    txn({ resp: { header: { "Content-Type": ["image/png"] }, data: png } }),
    txn({ resp: { header: { "Content-Type": ["text/plain"] }, data: "<b>bold</b> & more" } }),
  ];
  await withPage(payload(txns), async (page) => {
    const respSummary = respPanel(page, "Summary");
    const respCode = respSummary.locator("pre code");
    const orange = () => page.evaluate(() => [...document.querySelectorAll(".response code *, .response code")]
      .filter((e) => e.style.backgroundColor === "orange").map((e) => e.textContent));

    // XML whose third line closes the first element: unformatted, with the
    // third line's first tag marked.
    assert.equal(await respCode.textContent(), xml);
    assert.equal(await respSummary.locator(".alert").textContent(), "element <b> closed by </a>");
    assert.deepEqual(await orange(), ["</a>"]);

    await page.locator(rows).nth(1).click();
    assert.equal(await respCode.textContent(), badJson, "shown unformatted");
    assert.equal(await respSummary.locator(".alert").isVisible(), true);
    assert.deepEqual(await orange(), ['"b"']);

    await page.locator(rows).nth(2).click();
    const reqSummary = reqPanel(page, "Summary");
    assert.equal(await reqSummary.locator("pre").isVisible(), false);
    assert.equal(await reqSummary.locator("h6", { hasText: "Form Params" }).isVisible(), true);
    assert.deepEqual(await texts(page, ".request .panel >> nth=0 >> table.params tr"), ['a["1","3"]', 'b["2"]']);
    assert.equal(await reqSummary.locator(".alert").isVisible(), false);
    assert.deepEqual(await orange(), [], "no error, no mark");

    await page.locator(rows).nth(3).click();
    assert.equal(await respSummary.locator("h6", { hasText: "bytes" }).textContent(), "10 bytes image/png");
    assert.equal(await respSummary.locator("pre").isVisible(), false);
    await page.locator(".response .nav-pills a", { hasText: "Raw" }).click();
    assert.equal(await respPanel(page, "Raw").locator("code").textContent(), "");
    // The whole wire form, eight bytes a line, the last line padded.
    await page.locator(".response .nav-pills a", { hasText: "Binary" }).click();
    const wireBytes = Buffer.from(txns[3].Resp.Raw, "base64");
    const lines = (await respPanel(page, "Binary").locator("code").textContent()).split("\n");
    assert.equal(lines.length, Math.ceil(wireBytes.length / 8));
    assert.ok(lines.every((line) => /^([0-9a-f]{2} |   ){8}\t/.test(line)), lines.join("\n"));
    assert.equal(lines.map((line) => line.split("\t")[0]).join("").replace(/ /g, ""), wireBytes.toString("hex"));
    assert.equal(lines.map((line) => line.split("\t")[1]).join(""),
      [...wireBytes].map((b) => (b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : ".") + " ").join(""));

    await page.locator(".response .nav-pills a", { hasText: "Summary" }).click();
    await page.locator(rows).nth(4).click();
    assert.equal(await respCode.textContent(), "<b>bold</b> & more");
    assert.equal(await respCode.locator("b").count(), 0);
  });
});

test("text bodies are UTF-8 with characters of every length", async () => {
  const text = "ascii é — 日本 😀 𝄞 end";
  const txns = [txn({ resp: { header: { "Content-Type": ["text/plain; charset=utf-8"] }, data: text } })];
  await withPage(payload(txns), async (page) => {
    assert.equal(await respPanel(page, "Summary").locator("pre code").textContent(), text);
    await page.locator(".response .nav-pills a", { hasText: "Raw" }).click();
    assert.ok((await respPanel(page, "Raw").locator("code").textContent()).endsWith("\r\n\r\n" + text));
  });
});

test("the feedback tab loads its widget only when the build names one", async () => {
  const queued = (page) => page.evaluate(() => window.UserVoice);
  const asyncScripts = (page) => page.evaluate(() => [...document.scripts].filter((s) => s.async && s.src).length);
  await withPage(payload(), async (page) => {
    assert.equal(await queued(page), undefined);
    assert.equal(await asyncScripts(page), 0);
  });

  const widget = "/static/js/feedback-widget.js";
  const editPage = (template) => template
    .replace('data-feedback-widget=""', `data-feedback-widget="${widget}"`)
    .replace('data-feedback-forum=""', 'data-feedback-forum="1234"');
  await withPage(payload(), async (page) => {
    const first = await page.evaluate(() => ({ src: document.scripts[0].getAttribute("src"), async: document.scripts[0].async }));
    assert.deepEqual(first, { src: widget, async: true });
    assert.deepEqual(await queued(page), [["showTab", "classic_widget", {
      mode: "feedback", primary_color: "#cc6d00", link_color: "#007dbf", forum_id: 1234,
      tab_label: "Feedback", tab_color: "#cc6d00", tab_position: "middle-left", tab_inverted: false,
    }]]);
  }, { editPage });
});
