// Transaction records as the inspector's feed writes them, built from a few
// readable fields.
const base64 = (data) => Buffer.from(data).toString("base64");

export function tunnel(publicUrl, localAddr = "127.0.0.1:8080") {
  return { PublicUrl: publicUrl, Protocol: { Txns: {} }, LocalAddr: localAddr };
}

// `decoded`, for a body sent gzip- or deflate-encoded: { encoding, text },
// the text that the inspector decoded from `data`.
export function body({ type = "", data = "", error = "", errorOffset = -1, form = null, decoded = null } = {}) {
  return {
    RawContentType: type,
    ContentType: type.split(";")[0].trim(),
    Text: base64(data),
    Length: Buffer.byteLength(data),
    Error: error,
    ErrorOffset: errorOffset,
    Form: form,
    Truncated: false,
    Decoded: decoded && { Encoding: decoded.encoding, Text: base64(decoded.text),
      Length: Buffer.byteLength(decoded.text), Binary: false, Truncated: false },
  };
}

function wire(startLine, header, data) {
  const lines = Object.keys(header).sort().flatMap((name) => header[name].map((v) => `${name}: ${v}\r\n`));
  return Buffer.concat([Buffer.from(`${startLine}\r\n${lines.join("")}\r\n`), Buffer.from(data)]);
}

const isUtf8 = (bytes) => Buffer.from(bytes.toString("utf8"), "utf8").equals(bytes);

let nextId = 1;

// A completed transaction. `req` and `resp` take `header` (name to values)
// and the body fields of `body()`; `req` also takes `method`, `path` and
// `params`, `resp` takes `status`.
// `replay` marks a transaction that a replay made.
export function txn({ req = {}, resp = {}, duration = 1234567, start = 0, clientAddr = "1.2.3.4:5678",
                      replay = false, publicUrl = "http://app.example.test" } = {}) {
  const method = req.method ?? "GET";
  const path = req.path ?? "/";
  const query = new URLSearchParams(Object.entries(req.params ?? {}).flatMap(([k, vs]) => vs.map((v) => [k, v])));
  const reqHeader = { Host: ["app.example.test"], ...(req.header ?? {}) };
  const reqWire = wire(`${method} ${path}${query.size ? "?" + query : ""} HTTP/1.1`, reqHeader, req.data ?? "");
  const status = resp.status ?? "200 OK";
  const respHeader = resp.header ?? {};
  const respWire = wire(`HTTP/1.1 ${status}`, respHeader, resp.data ?? "");
  return {
    Id: (nextId++).toString(16).padStart(16, "0"),
    Duration: duration,
    Start: start,
    ConnCtx: { Tunnel: tunnel(publicUrl), ClientAddr: clientAddr, Replay: replay },
    Req: {
      Raw: base64(reqWire),
      MethodPath: `${method} ${path}`,
      Params: req.params ?? {},
      Header: reqHeader,
      Body: body({ type: reqHeader["Content-Type"]?.[0], ...req }),
      Binary: !isUtf8(reqWire),
    },
    Resp: {
      Raw: base64(respWire),
      Status: status,
      Header: respHeader,
      Body: body({ type: respHeader["Content-Type"]?.[0], ...resp }),
      Binary: !isUtf8(respWire),
    },
  };
}

export function payload(txns = [], tunnels = [tunnel("http://app.example.test")]) {
  return { Txns: txns, UiState: { Tunnels: tunnels } };
}
