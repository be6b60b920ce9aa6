// The quick start's local web service: a page that shows the request it
// was given, so that a visitor of the tunnel sees what reached this
// machine. Usage: node scripts/hello-service.mjs PORT (listens on
// 127.0.0.1).
import { createServer } from "node:http";

const port = Number(process.argv[2]);
const escape = (text) =>
  String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);

createServer((req, res) => {
  const headers = Object.entries(req.headers)
    .map(([name, value]) => `<tr><td>${escape(name)}</td><td>${escape(value)}</td></tr>`)
    .join("");
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.end(`<!doctype html><title>Hello from holvo</title>
<h1>Hello from your machine</h1>
<p>This page comes from a small service on 127.0.0.1:${port}, reached through holvo's tunnel.</p>
<p><b>${escape(req.method)} ${escape(req.url)}</b> at ${new Date().toISOString()}</p>
<table>${headers}</table>
`);
}).listen(port, "127.0.0.1");
