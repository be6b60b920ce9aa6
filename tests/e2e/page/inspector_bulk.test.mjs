// The inspector page under what a visitor can send it: a body of many
// megabytes, a page that opens on a large body, thousands of transactions
// in a burst, and bodies made to break out of the page's markup. The
// figures are printed; the bounds only tell a page that froze from one
// that works, they are no speed goals.
import assert from "node:assert/strict";
import { test } from "node:test";

import { payload, txn } from "./fixtures.mjs";
import { openPage, startInspector, useStagedBrowser } from "./harness.mjs";

const staged = useStagedBrowser();

// Far beyond what a working page needs, far below what a frozen one takes.
const kFrozenMs = 30000;

async function withPage(data, body) {
  const inspector = await startInspector(staged.assets.dir, data);
  const { page, errors } = await openPage(staged.browser.context, inspector.url);
  try {
    await body(page, inspector);
    assert.deepEqual(errors, []);
  } finally {
    await page.close();
    await inspector.close();
  }
}

const rows = "table.txns tr";
const respCode = ".response .panel >> nth=0 >> pre code";

// A JSON text of about `bytes` bytes, on one line.
function bigJson(bytes) {
  const item = { id: 123456, name: "holvo <tunnel> & \"friends\"", tags: ["a", "b", "c"], ok: true };
  const one = JSON.stringify(item).length + 1;
  return JSON.stringify({ items: Array.from({ length: Math.ceil(bytes / one) }, () => item) });
}

test("a 10 MiB JSON body shows soon after its row is clicked, as plain text", async () => {
  await withPage(payload([txn({ req: { path: "/small" } })]), async (page, inspector) => {
    await inspector.connected();
    const data = bigJson(10 * 1024 * 1024);
    inspector.push(txn({ req: { path: "/big" }, resp: { header: { "Content-Type": ["application/json"] }, data } }));
    await page.waitForFunction(() => document.querySelectorAll("table.txns tr").length === 2, null,
      { timeout: kFrozenMs });

    const started = Date.now();
    await page.locator(rows).first().click({ timeout: kFrozenMs });
    await page.waitForFunction((n) => document.querySelector(".response pre code.body")?.textContent.length === n,
      data.length, { timeout: kFrozenMs });
    console.log(`10 MiB JSON body shown ${Date.now() - started} ms after the click`);
    assert.equal(await page.locator(".request h3").textContent(), "GET /big");
    // Beyond the bound: neither pretty-printed nor highlighted.
    assert.equal(await page.locator(respCode).textContent(), data);
    assert.equal(await page.locator(`${respCode} span:not(.chunk)`).count(), 0);
  });
});

test("a page whose newest transaction has a large body opens", async () => {
  const data = bigJson(1024 * 1024);
  const post = txn({ req: { method: "POST", path: "/upload", header: { "Content-Type": ["application/json"] }, data } });
  const started = Date.now();
  await withPage(payload([post, txn({ req: { path: "/older" } })]), async (page) => {
    await page.waitForFunction((n) => document.querySelector(".request pre code.body")?.textContent.length === n,
      data.length, { timeout: kFrozenMs });
    console.log(`page with a 1 MiB JSON request body open after ${Date.now() - started} ms`);
    assert.equal(await page.locator(`${rows}.selected .path`).textContent(), "POST /upload");
  });
});

test("2,000 transactions in a burst are all listed soon after the last", async () => {
  const count = 2000;
  await withPage(payload(), async (page, inspector) => {
    await inspector.connected();
    const burst = Array.from({ length: count }, (_, i) => txn({ req: { path: `/n${i}` } }));
    for (const t of burst) inspector.push(t);
    const sent = Date.now();
    await page.waitForFunction((n) => document.querySelectorAll("table.txns tr").length === n, count,
      { timeout: kFrozenMs, polling: 100 });
    console.log(`${count} transactions listed ${Date.now() - sent} ms after the last was sent`);
    const paths = await page.locator(`${rows} .path`).allTextContents();
    assert.equal(paths[0], `GET /n${count - 1}`);
    assert.equal(paths[count - 1], "GET /n0");
    // The first to arrive became active, and stays so.
    assert.equal(await page.locator(`${rows}.selected .path`).textContent(), "GET /n0");
  });
});

test("bodies made to break out of the markup stay text, highlighted or not", async () => {
  const hostile = [
    ["text/html", '<img src=x onerror="window.pwned=1"><script>window.pwned=2</script><b>bold</b>'],
    ["application/xml", '<a><![CDATA[</code><img src=x onerror="window.pwned=3">]]></a><!-- --><img src=x onerror="window.pwned=4"/>'],
    ["application/json", '{"a": "</span><img src=x onerror=\\"window.pwned=5\\">", "<b>": 1}'],
    ["text/css", 'a{b:"</style><img src=x onerror=window.pwned=6>"} /* <img src=x onerror=window.pwned=7> */'],
    ["application/javascript", 'var a = "<img src=x onerror=window.pwned=8>"; // <script>window.pwned=9</script>'],
    ["text/plain", '<img src=x onerror="window.pwned=10"> &amp; &lt;b&gt;'],
    ["application/json", '{"broken": <img src=x onerror="window.pwned=11">'],
  ];
  const txns = hostile.map(([type, data]) => txn({ resp: { header: { "Content-Type": [type] }, data } }));
  await withPage(payload(txns), async (page) => {
    for (const [i, [type, data]] of hostile.entries()) {
      await page.locator(rows).nth(i).click();
      const code = page.locator(respCode);
      const shown = await code.textContent();
      // Pretty-printing may add white space; every other character stays.
      assert.equal(shown.replace(/\s+/g, ""), data.replace(/\s+/g, ""), type);
      const elements = await code.evaluate((c) => [...c.querySelectorAll("*")].map((e) => e.tagName));
      assert.deepEqual(elements.filter((tag) => tag !== "SPAN"), [], type);
    }
    assert.equal(await page.evaluate(() => window.pwned), undefined);

    // Markup that did reach the page could run nothing: the page's script
    // policy refuses handler attributes.
    const ran = await page.evaluate(() => new Promise((resolve) => {
      const img = document.createElement("div");
      img.innerHTML = '<img src="/no-such-image" onerror="window.pwned = 12">';
      img.firstChild.addEventListener("error", () => setTimeout(() => resolve(window.pwned), 0));
      document.body.appendChild(img);
    }));
    assert.equal(ran, undefined);
  });
});
