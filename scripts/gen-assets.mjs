// Builds the asset store's data: every file under assets/client/ plus the
// published web libraries from node_modules (copied, minified or bundled into
// their store paths), each gzip-compressed as one member, written out as a
// C++ table sorted by path.
//
//   node scripts/gen-assets.mjs SOURCE_DIR OUT_DIR
//
// Writes OUT_DIR/assets_data.cpp, OUT_DIR/assets_data.d (a depfile naming
// every input read, so the build re-runs this when any of them changes) and
// OUT_DIR/staged/assets/client/... (the uncompressed files, for inspection
// and for browser tests that load the libraries directly).
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

const [sourceDir, outDir] = process.argv.slice(2).map((p) => path.resolve(p));
if (!sourceDir || !outDir) {
  fail('usage: gen-assets.mjs SOURCE_DIR OUT_DIR');
}

const nodeModules = path.join(sourceDir, 'node_modules');
if (!fs.existsSync(path.join(nodeModules, '.package-lock.json'))) {
  fail(`${nodeModules} is missing or incomplete: run scripts/install-deps (it runs npm ci) and build again`);
}
const require = createRequire(path.join(sourceDir, 'package.json'));
const { minify: minifyJs } = require('terser');
const CleanCSS = require('clean-css');

const inputs = new Set([fileURLToPathSafe(import.meta.url), path.join(sourceDir, 'package-lock.json')]);

function fail(message) {
  console.error(`gen-assets: ${message}`);
  process.exit(1);
}

function fileURLToPathSafe(url) {
  return decodeURIComponent(new URL(url).pathname);
}

function read(file) {
  inputs.add(file);
  return fs.readFileSync(file);
}

function fromPackage(relative) {
  return read(path.join(nodeModules, relative));
}

function minifyCss(text) {
  // ie7 compatibility keeps the sheet's old-browser hacks, as its own
  // minified release did.
  const result = new CleanCSS({ compatibility: 'ie7', rebase: false }).minify(text);
  if (result.errors.length) {
    fail(`clean-css: ${result.errors.join('; ')}`);
  }
  return result.styles;
}

async function minifyScript(text, name) {
  const result = await minifyJs({ [name]: text }, { format: { comments: /^!/ } });
  return result.code;
}

// highlight.js 7.x emits spans with bare class names ("string", "tag") inside
// <pre><code>; its npm releases carry no style sheets. The nearest release
// that does (8.2) names the same classes with an "hljs-" prefix and the code
// block ".hljs", so the prefix is mapped back to the 7.x selectors.
function classicHighlightStyle(css) {
  const credit = css.match(/^\s*\/\*([\s\S]*?)\*\//);
  const rules = css.replace(/\/\*[\s\S]*?\*\//g, '').replace(/([^{}]+)\{/g, (rule, selectors) => {
    const mapped = selectors.split(',').map((selector) => {
      const s = selector.trim();
      return s === '.hljs' ? 'pre code' : 'pre ' + s.replace(/\.hljs-/g, '.');
    });
    return mapped.join(',') + '{';
  });
  return (credit ? `/*! ${credit[1].trim()} */\n` : '') + rules;
}

// highlight.js 7.5 ships CommonJS modules: the core ends with
// "module.exports = hljs" after registering every language through require.
// The browser build is the core (defining the global hljs) followed by the
// languages the inspector needs, each module called with hljs.
const highlightLanguages = ['xml', 'css', 'json', 'javascript'];

async function buildHighlight() {
  const core = fromPackage('highlight.js/highlight.js').toString();
  const end = core.indexOf('\n}();');
  if (end < 0) fail('highlight.js: the core does not end where expected');
  const parts = [core.slice(0, end + '\n}();'.length)];
  for (const lang of highlightLanguages) {
    const module = fromPackage(`highlight.js/${lang}.js`).toString();
    parts.push(`hljs.LANGUAGES[${JSON.stringify(lang)}] = (function (module) {\n${module}\nreturn module.exports;\n})({})(hljs);`);
  }
  const version = JSON.parse(fromPackage('highlight.js/package.json')).version;
  const banner = `/*! highlight.js v${version} | BSD3 License | git.io/hljslicense */\n`;
  return banner + (await minifyScript(parts.join('\n'), 'highlight.js'));
}

// vkBeautify's npm release exports its instance to CommonJS; in the browser
// the same instance is the global vkbeautify.
function browserVkbeautify() {
  const text = fromPackage('vkbeautify/index.js').toString();
  const exportLine = 'module.exports = new vkbeautify();';
  if (!text.includes(exportLine)) fail('vkbeautify: the CommonJS export was not found');
  return text.replace(exportLine, 'window.vkbeautify = new vkbeautify();');
}

const libraries = {
  'static/css/bootstrap.min.css': () => minifyCss(fromPackage('bootstrap2/docs/assets/css/bootstrap.css').toString()),
  'static/css/highlight.min.css': () =>
    minifyCss(classicHighlightStyle(fromPackage('highlight.js-styles/styles/default.css').toString())),
  'static/img/glyphicons-halflings.png': () => fromPackage('bootstrap2/img/glyphicons-halflings.png'),
  'static/js/angular.js': () => fromPackage('angular/angular.min.js'),
  'static/js/angular-sanitize.min.js': () => fromPackage('angular-sanitize/angular-sanitize.min.js'),
  'static/js/highlight.min.js': buildHighlight,
  'static/js/jquery-1.9.1.min.js': () => fromPackage('jquery/jquery.min.js'),
  'static/js/jquery.timeago.js': () => fromPackage('timeago/jquery.timeago.js'),
  'static/js/vkbeautify.js': browserVkbeautify,
};

// The feedback widget is a build setting (HOLVO_FEEDBACK_WIDGET, the
// widget script's address, and HOLVO_FEEDBACK_FORUM, the forum's number);
// with none set the page loads no outside script at all. A widget on
// another site is let into the page's script policy by its origin.
function withFeedbackSettings(page) {
  const attr = (v) => v.replace(/&/g, '&amp;').replace(/"/g, '&quot;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  const widget = process.env.HOLVO_FEEDBACK_WIDGET || '';
  const forum = process.env.HOLVO_FEEDBACK_FORUM || '';
  const policy = "script-src 'self';";
  if (!page.includes(policy)) fail("page.html: its script policy was not found");
  let widgetOrigin = '';
  if (/^[a-z][a-z0-9+.-]*:/i.test(widget)) {
    const url = new URL(widget);
    if (url.protocol !== 'https:' && url.protocol !== 'http:') fail(`HOLVO_FEEDBACK_WIDGET: not a web address: ${widget}`);
    widgetOrigin = url.origin;
  }
  return page
    .replace(policy, widgetOrigin ? `script-src 'self' ${widgetOrigin};` : policy)
    .replace('data-feedback-widget=""', `data-feedback-widget="${attr(widget)}"`)
    .replace('data-feedback-forum=""', `data-feedback-forum="${attr(forum)}"`);
}

function ownFiles(dir, prefix = '') {
  const found = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    if (entry.name.startsWith('.')) continue;
    const rel = prefix + entry.name;
    if (entry.isDirectory()) found.push(...ownFiles(path.join(dir, entry.name), rel + '/'));
    else if (entry.isFile()) found.push(rel);
  }
  return found;
}

const files = new Map();
const ownDir = path.join(sourceDir, 'assets/client');
for (const rel of ownFiles(ownDir)) {
  if (rel in libraries) fail(`assets/client/${rel} would shadow a published library`);
  let content = read(path.join(ownDir, rel));
  if (rel === 'page.html') content = Buffer.from(withFeedbackSettings(content.toString('utf8')));
  files.set(`assets/client/${rel}`, content);
}
for (const [rel, build] of Object.entries(libraries)) {
  const content = await build();
  files.set(`assets/client/${rel}`, Buffer.isBuffer(content) ? content : Buffer.from(content));
}

const staged = path.join(outDir, 'staged');
fs.rmSync(staged, { recursive: true, force: true });
const paths = [...files.keys()].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
const arrays = [];
const entries = [];
paths.forEach((name, i) => {
  const content = files.get(name);
  const target = path.join(staged, name);
  fs.mkdirSync(path.dirname(target), { recursive: true });
  fs.writeFileSync(target, content);

  const gz = zlib.gzipSync(content, { level: 9 });
  const lines = [];
  for (let at = 0; at < gz.length; at += 24) {
    lines.push('  ' + [...gz.subarray(at, at + 24)].map((b) => `0x${b.toString(16).padStart(2, '0')},`).join(''));
  }
  arrays.push(`// ${name}: ${content.length} bytes\nconst unsigned char kData${i}[] = {\n${lines.join('\n')}\n};`);
  entries.push(`    {${JSON.stringify(name)}, {kData${i}, sizeof kData${i}}},`);
});

const source = `// Generated by scripts/gen-assets.mjs from assets/client/ and node_modules. Do not edit.
#include "client/assets/store.h"

namespace holvo::client::assets::detail {
namespace {

${arrays.join('\n\n')}

const StoredFile kFiles[] = {
${entries.join('\n')}
};

}  // namespace

std::span<const StoredFile> StoredFiles() { return kFiles; }

}  // namespace holvo::client::assets::detail
`;

fs.mkdirSync(outDir, { recursive: true });
const output = path.join(outDir, 'assets_data.cpp');
fs.writeFileSync(output, source);
const escape = (p) => p.replace(/([ #$\\])/g, '\\$1');
fs.writeFileSync(path.join(outDir, 'assets_data.d'), `${escape(output)}: ${[...inputs].sort().map(escape).join(' \\\n  ')}\n`);
