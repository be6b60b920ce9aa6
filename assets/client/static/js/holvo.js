// The inspector page: lists the captured HTTP transactions, shows the
// selected one's request and response, replays requests and adds every
// transaction that the server pushes over the WebSocket feed.

// Hex dump of a list of byte values: eight bytes a line, each as two hex
// digits, then a tab and the printable characters (others as ".").
function hexRepr(bytes) {
  var out = "";
  var chars = "";
  for (var i = 0; i < bytes.length; i++) {
    var b = bytes[i];
    out += (b < 16 ? "0" : "") + b.toString(16) + " ";
    chars += (b >= 0x20 && b <= 0x7e ? String.fromCharCode(b) : ".") + " ";
    if ((i + 1) % 8 === 0 && i + 1 < bytes.length) {
      out += "\t" + chars + "\n";
      chars = "";
    }
  }
  if (bytes.length > 0) {
    for (var lacking = (8 - bytes.length % 8) % 8; lacking > 0; lacking--) {
      out += "   ";
    }
    out += "\t" + chars;
  }
  return out;
}

(function () {
  "use strict";

  // Nanoseconds as "1.23ms" or, from one second up, "1.5s".
  function durationText(nanos) {
    var ms = nanos / 1000000;
    var round = function (x) { return String(Math.round(x * 100) / 100); };
    return ms > 1000 ? round(ms / 1000) + "s" : round(ms) + "ms";
  }

  function statusClass(status) {
    switch ((status || "").charAt(0)) {
      case "2": return "text-info";
      case "3": return "muted";
      case "4": return "text-warning";
      case "5": return "text-error";
      default: return "";
    }
  }

  var languages = {
    "text/xml": "xml",
    "application/xml": "xml",
    "text/html": "xml",
    "text/css": "css",
    "application/json": "json",
    "text/javascript": "javascript",
    "application/javascript": "javascript"
  };

  // Bodies longer than this (in characters) are shown as plain text:
  // pretty-printing and highlighting take the page longer than a visitor
  // should be able to make it wait.
  var kPrettyLimit = 256 * 1024;

  function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  // A long text as escaped pieces, each in a block that the browser lays
  // out only once it scrolls into view (see the page's style): laying out
  // megabytes of text at once keeps the page busy for seconds.
  var kChunkChars = 16 * 1024;
  function plainChunks(text) {
    var html = [];
    for (var at = 0; at < text.length; at += kChunkChars) {
      html.push('<span class="chunk">' + escapeHtml(text.substr(at, kChunkChars)) + "</span>");
    }
    return html.join("");
  }

  // highlight.js escapes the text before it marks it up, so its output is
  // the escaped text with its own spans around parts of it. That is all it
  // may hold: anything else is shown escaped instead. (A sanitizer would
  // make the same point at a cost that grows with the square of the size.)
  var onlySpans = /<span class="[\w -]*">|<\/span>/g;
  function highlight(lang, text) {
    try {
      // Ignore illegal lexemes: a body that does not parse is still shown.
      var html = hljs.highlight(lang, text, true).value;
      if (html.replace(onlySpans, "").indexOf("<") < 0) {
        return html;
      }
    } catch (e) {
      // Shown escaped.
    }
    return escapeHtml(text);
  }

  // Images shown as a preview: raster types only. An SVG image is a
  // document that can hold scripts and links, and is shown as its text.
  var rasterTypes = { "image/png": true, "image/jpeg": true, "image/gif": true, "image/webp": true };

  function prepareBody(body, binary) {
    body.binary = binary;
    body.isForm = body.ContentType === "application/x-www-form-urlencoded";
    body.exists = body.Length > 0;
    body.hasError = body.Error !== "";
    if (rasterTypes[body.ContentType] && body.exists && !body.Truncated && !body.Decoded) {
      // Text is the body's Base64 already; the type is one of ours.
      body.imageSrc = "data:" + body.ContentType + ";base64," + body.Text;
    }

    var lang = languages[body.ContentType];
    var encoded = body.Text;
    body.Base64 = body.Text;  // Text becomes the display HTML below
    if (body.Decoded) {
      var d = body.Decoded;
      body.binary = d.Binary;
      body.decodedNote = "Decoded from " + d.Encoding + ": " + body.Length + " bytes as sent, " +
        d.Length + " bytes decoded" + (d.Truncated ? " (only the first part)" : "") + ".";
      encoded = d.Text;
    }
    var text = body.binary ? "" : Base64.decode(encoded).text;
    if (text.length > kPrettyLimit) {
      body.Text = plainChunks(text);
      return;
    }
    if (!body.hasError && (lang === "xml" || lang === "json") &&
        body.ContentType !== "text/html") {
      try {
        text = lang === "xml" ? vkbeautify.xml(text) : vkbeautify.json(text);
      } catch (e) {
        // Shown as it came.
      }
    }
    body.Text = lang ? highlight(lang, text) : escapeHtml(text);
  }

  function prepareMessage(msg) {
    prepareBody(msg.Body, msg.Binary);
  }

  // The Raw and Binary panels are filled when their tab is first shown:
  // for a large message they cost more than the rest of the page.
  function rawText(msg) {
    if (msg.RawText === undefined) {
      msg.RawText = msg.Binary ? "" : Base64.decode(msg.Raw).text;
    }
    return msg.RawText;
  }

  function rawBytes(msg) {
    if (msg.RawBytes === undefined) {
      msg.RawBytes = hexRepr(Base64.decode(msg.Raw).bytes);
    }
    return msg.RawBytes;
  }

  // What a section's Raw and Binary panels show: nothing until their tab
  // is current.
  function rawPanels($scope, name) {
    $scope.rawText = function () {
      return $scope[name] && $scope.isTab("Raw") ? rawText($scope[name]) : "";
    };
    $scope.rawBytes = function () {
      return $scope[name] && $scope.isTab("Binary") ? rawBytes($scope[name]) : "";
    };
  }

  function prepareTxn(txn) {
    if (txn.Req) {
      prepareMessage(txn.Req);
    }
    if (txn.Resp) {
      txn.Resp.statusClass = statusClass(txn.Resp.Status);
      prepareMessage(txn.Resp);
    }
  }

  // A text as one shell word: single quotes, each ' as '\''.
  function shellQuote(text) {
    return "'" + text.replace(/'/g, "'\\''") + "'";
  }

  // Bytes as printf's %b escapes (octal, which every printf knows).
  function printfEscapes(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i];
      out += b >= 0x20 && b < 0x7f && b !== 0x27 && b !== 0x5c ? String.fromCharCode(b) : "\\0" + ("00" + b.toString(8)).slice(-3);
    }
    return out;
  }

  // The head and the body of a request's wire form.
  function splitRaw(bytes) {
    for (var i = 0; i + 3 < bytes.length; i++) {
      if (bytes[i] === 13 && bytes[i + 1] === 10 && bytes[i + 2] === 13 && bytes[i + 3] === 10) {
        return { head: bytes.slice(0, i), body: bytes.slice(i + 4) };
      }
    }
    return { head: bytes, body: [] };
  }

  function latin1(bytes) {
    var out = "";
    for (var i = 0; i < bytes.length; i++) {
      out += String.fromCharCode(bytes[i]);
    }
    return out;
  }

  // Headers curl makes itself from the URL and the body, or that would
  // frame the body differently from what curl sends.
  var curlOwnHeaders = { "host": true, "content-length": true, "transfer-encoding": true };

  // The request as a curl command line against the tunnel's public URL:
  // its method, target, header lines in their order and body. A body that
  // is not text goes in on standard input, from printf.
  function curlCommand(txn) {
    var decoded = Base64.decode(txn.Req.Raw);
    var parts = splitRaw(decoded.bytes);
    var lines = latin1(parts.head).split("\r\n");
    var request = lines[0].split(" ");
    var method = request[0];
    var target = request.length > 2 ? request.slice(1, -1).join(" ") : request[1] || "/";
    var base = (txn.ConnCtx.Tunnel.PublicUrl || "").replace(/\/+$/, "");
    var args = ["curl"];
    if (method === "HEAD") {
      args.push("--head");
    } else if (method !== "GET" || txn.Req.Body.Length > 0) {
      args.push("-X", shellQuote(method));
    }
    args.push(shellQuote(base + target));
    var chunked = false;
    for (var i = 1; i < lines.length; i++) {
      var colon = lines[i].indexOf(":");
      if (colon < 0) {
        continue;
      }
      var name = lines[i].substr(0, colon).toLowerCase();
      if (name === "transfer-encoding") {
        chunked = true;
      }
      if (!curlOwnHeaders[name]) {
        args.push("-H", shellQuote(lines[i]));
      }
    }
    var reqBody = txn.Req.Body;
    var bytes = Base64.decode(reqBody.Base64 !== undefined ? reqBody.Base64 : reqBody.Text).bytes;
    var text = null;
    try {
      text = new TextDecoder("utf-8", { fatal: true }).decode(new Uint8Array(bytes));
    } catch (e) {
      // Not text: sent from printf below.
    }
    var note = "";
    var command;
    if (bytes.length === 0) {
      command = args.join(" ");
    } else if (text !== null && text.indexOf("\u0000") < 0) {
      args.push("--data-binary", shellQuote(text));
      command = args.join(" ");
    } else {
      args.push("--data-binary", "@-");
      command = "printf '%b' " + shellQuote(printfEscapes(bytes)) + " | " + args.join(" ");
      note = "The body is binary: printf writes its bytes to curl's standard input (--data-binary @-).";
    }
    if (chunked) {
      note += (note ? " " : "") + "The request was sent chunked; curl sends the body with a Content-Length.";
    }
    if (reqBody.Truncated) {
      note += (note ? " " : "") + "Only the first part of the body was kept.";
    }
    return { text: command, note: note };
  }

  // What an edited request is sent as: its head's lines end in CR LF (a
  // text box gives LF alone), and a Content-Length that it names counts
  // the edited body's bytes.
  function editedRequest(text) {
    text = text.replace(/\r\n/g, "\n");
    var end = text.indexOf("\n\n");
    var head = end < 0 ? text.replace(/\n*$/, "") : text.substr(0, end);
    var body = end < 0 ? "" : text.substr(end + 2);
    var length = new TextEncoder().encode(body).length;
    var framed = false;
    var lines = head.split("\n").map(function (line) {
      if (/^content-length\s*:/i.test(line)) {
        framed = true;
        return "Content-Length: " + length;
      }
      if (/^transfer-encoding\s*:/i.test(line)) {
        framed = true;
      }
      return line;
    });
    if (!framed && length > 0) {
      lines.push("Content-Length: " + length);
    }
    return lines.join("\r\n") + "\r\n\r\n" + body;
  }

  // The feedback tab: loads the widget's script, whose address the page's
  // body names in data-feedback-widget (set when the program is built), and
  // queues the command that shows the tab. Without an address the page
  // loads no outside script at all.
  function showFeedbackTab() {
    var widget = document.body.getAttribute("data-feedback-widget");
    if (!widget) {
      return;
    }
    var script = document.createElement("script");
    script.type = "text/javascript";
    script.async = true;
    script.src = widget;
    var first = document.getElementsByTagName("script")[0];
    first.parentNode.insertBefore(script, first);
    window.UserVoice = window.UserVoice || [];
    window.UserVoice.push(["showTab", "classic_widget", {
      mode: "feedback",
      primary_color: "#cc6d00",
      link_color: "#007dbf",
      forum_id: Number(document.body.getAttribute("data-feedback-forum")),
      tab_label: "Feedback",
      tab_color: "#cc6d00",
      tab_position: "middle-left",
      tab_inverted: false
    }]);
  }
  document.addEventListener("DOMContentLoaded", showFeedbackTab);

  // How long the feed gathers messages before the page shows them, at
  // least and at most.
  var kFeedBatchMs = 20;
  var kMaxGatherMs = 1000;
  var kGatherPerCost = 3;

  var holvo = angular.module("holvo", ["ngSanitize"]);

  // TCP tunnels are listed as links too.
  holvo.config(["$compileProvider", function ($compileProvider) {
    $compileProvider.aHrefSanitizationWhitelist(/^\s*(https?|tcp|ftp|mailto|tel|file):/);
  }]);

  // The page's data: the payload that the inspector put into the page as
  // a JSON string in a data block (a script element that never runs).
  function pageData() {
    if (!window.data) {
      window.data = JSON.parse(JSON.parse(document.getElementById("payload").textContent));
    }
    return window.data;
  }

  holvo.factory("txnSvc", function () {
    var txns = pageData().Txns || [];
    var activeTxn = null;

    var setActive = function (txn) {
      if (!txn.processed) {
        prepareTxn(txn);
        txn.processed = true;
      }
      activeTxn = txn;
    };

    angular.forEach(txns, function (txn) {
      txn.Duration = durationText(txn.Duration);
    });
    if (txns.length > 0) {
      setActive(txns[0]);
    }

    // Counts the changes of the list, so that views of it know when to
    // look again.
    var version = 0;
    var clear = function () {
      txns.length = 0;
      activeTxn = null;
      version++;
    };

    return {
      all: function () { return txns; },
      version: function () { return version; },
      add: function (message) {
        var txn = JSON.parse(message);
        if (txn.Event === "clear") {
          clear();
          return;
        }
        if (typeof txn.Id !== "string") {
          throw new Error("not a transaction");
        }
        txn.Duration = durationText(txn.Duration);
        txns.unshift(txn);
        version++;
        if (!activeTxn) {
          setActive(txn);
        }
      },
      clear: clear,
      // The list as the inspector keeps it now (newest first), after a
      // reconnection; keeps the selection when it is still listed.
      replaceAll: function (records) {
        var activeId = activeTxn && activeTxn.Id;
        txns.length = 0;
        activeTxn = null;
        angular.forEach(records, function (txn) {
          txn.Duration = durationText(txn.Duration);
          txns.push(txn);
          if (txn.Id === activeId) {
            setActive(txn);
          }
        });
        if (!activeTxn && txns.length > 0) {
          setActive(txns[0]);
        }
        version++;
      },
      active: function (txn) {
        if (txn === undefined) {
          return activeTxn;
        }
        setActive(txn);
      },
      isActive: function (txn) {
        return !!activeTxn && activeTxn.Id === txn.Id;
      }
    };
  });

  // A table of name-to-values pairs, names sorted, values in JSON.
  holvo.directive("keyval", function () {
    return {
      restrict: "E",
      scope: { title: "@", tuples: "=" },
      template:
        '<div ng-show="rows.length > 0">' +
        '  <h6>{{title}}</h6>' +
        '  <table class="table params">' +
        '    <tr ng-repeat="row in rows"><th>{{row.name}}</th><td>{{row.values}}</td></tr>' +
        '  </table>' +
        '</div>',
      link: function (scope) {
        scope.$watch("tuples", function (tuples) {
          scope.rows = Object.keys(tuples || {}).sort().map(function (name) {
            return { name: name, values: JSON.stringify(tuples[name]) };
          });
        });
      }
    };
  });

  // Pills that pick one of the section's panels; the section tests the
  // current one with isTab(name).
  holvo.directive("tabs", function () {
    return {
      restrict: "A",
      scope: { btn: "@", onbtnclick: "&" },
      template:
        '<div class="clearfix">' +
        '  <button class="btn btn-primary pull-right" ng-show="btn" ng-click="onbtnclick()">{{btn}}</button>' +
        '  <ul class="nav nav-pills">' +
        '    <li ng-repeat="name in names" ng-class="{active: name == current}">' +
        '      <a href="" ng-click="select(name)">{{name}}</a>' +
        '    </li>' +
        '  </ul>' +
        '</div>',
      link: function (scope, element, attrs) {
        scope.names = attrs.tabs.split(",");
        scope.current = scope.names[0];
        scope.select = function (name) { scope.current = name; };
        scope.$parent.isTab = function (name) { return scope.current === name; };
      }
    };
  });

  // A message body: its size and type, the display HTML or the form fields,
  // and the parse error with the spot where it was found marked.
  holvo.directive("body", function () {
    var markError = function (code, offset) {
      var walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT, null, false);
      for (var node = walker.nextNode(); node; node = walker.nextNode()) {
        offset -= node.nodeValue.length;
        if (offset < 0) {
          node.parentNode.style.backgroundColor = "orange";
          return;
        }
      }
    };

    return {
      restrict: "A",
      scope: { body: "=", binary: "=" },
      template:
        '<div>' +
        '  <h6 ng-show="body.exists">{{body.Length}} bytes {{body.RawContentType}}</h6>' +
        '  <p class="muted decoded-note" ng-show="body.decodedNote">{{body.decodedNote}}</p>' +
        '  <img class="preview" ng-if="body.imageSrc" ng-src="{{body.imageSrc}}" alt="preview">' +
        '  <div ng-hide="body.isForm || body.binary">' +
        '    <pre ng-show="body.exists"><code class="body"></code></pre>' +
        '  </div>' +
        '  <div ng-show="body.isForm"><keyval title="Form Params" tuples="body.Form"></keyval></div>' +
        '  <div class="alert" ng-show="body.hasError">{{body.Error}}</div>' +
        '  <p class="text-info" ng-show="body.Truncated">Only the first {{body.Length}} bytes of this body were kept; it cannot be replayed.</p>' +
        '</div>',
      link: function (scope, element) {
        var code = element.find("code")[0];
        // Both watches fire when another body is shown; it is drawn once.
        var drawn = { body: null, text: null };
        var render = function () {
          var body = scope.body;
          if (drawn.body === body && drawn.text === (body && body.Text)) {
            return;
          }
          drawn = { body: body, text: body && body.Text };
          // The display HTML is escaped text, with highlight.js's spans at
          // most (see prepareBody).
          code.innerHTML = body && body.Text ? body.Text : "";
          code.style.backgroundColor = "";
          if (body && body.ErrorOffset > -1) {
            markError(code, body.ErrorOffset);
          }
        };
        scope.$watch("body", render);
        scope.$watch("body.Text", render);
      }
    };
  });

  // How many rows the list shows at first, and how many more each "show
  // more" adds: the list keeps every transaction, but thousands of rows in
  // the page make every update slow.
  var kRowsShown = 2000;
  // Waits before the feed is opened again after it closed: doubled after
  // each failure, up to the last.
  var kFirstRetryMs = 250;
  var kMaxRetryMs = 8000;
  // How many transactions the page asks for after a reconnection.
  var kReloadLimit = 1000;

  // The texts a filter looks in: method and path, status, host.
  function searchText(txn) {
    if (txn.searchText === undefined) {
      var host = (txn.Req.Header && txn.Req.Header.Host) || [];
      var tunnel = (txn.ConnCtx && txn.ConnCtx.Tunnel && txn.ConnCtx.Tunnel.PublicUrl) || "";
      txn.searchText = [txn.Req.MethodPath, (txn.Resp && txn.Resp.Status) || "", host.join(" "),
        tunnel.replace(/^[a-z]+:\/\//, "")].join("\n").toLowerCase();
    }
    return txn.searchText;
  }

  function statusGroup(txn) {
    var first = ((txn.Resp && txn.Resp.Status) || "").charAt(0);
    return first ? first + "xx" : "";
  }

  // Whether a transaction passes the filter: every word of the text is in
  // one of its texts, and its status is in a chosen class (when any is).
  function passes(txn, words, groups, anyGroup) {
    if (anyGroup && !groups[statusGroup(txn)]) {
      return false;
    }
    if (words.length === 0) {
      return true;
    }
    var text = searchText(txn);
    for (var i = 0; i < words.length; i++) {
      if (text.indexOf(words[i]) < 0) {
        return false;
      }
    }
    return true;
  }

  function typingIn(element) {
    var tag = element && element.tagName;
    return tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || !!(element && element.isContentEditable);
  }

  holvo.controller("HttpTxns", ["$scope", "$http", "txnSvc", function ($scope, $http, txnSvc) {
    $scope.txns = txnSvc.all();
    $scope.tunnels = pageData().UiState.Tunnels;
    $scope.filter = { text: "", groups: {} };
    $scope.statusGroups = ["2xx", "3xx", "4xx", "5xx"];
    $scope.rowLimit = kRowsShown;
    $scope.visible = [];
    $scope.matching = 0;
    $scope.feed = { disconnected: false };

    // The rows shown: those that pass the filter, newest first, up to the
    // limit. Worked out again only when the list or the filter changes.
    var refresh = function () {
      var words = $scope.filter.text.toLowerCase().split(/\s+/).filter(function (w) { return w !== ""; });
      var groups = $scope.filter.groups;
      var anyGroup = Object.keys(groups).some(function (g) { return groups[g]; });
      var all = txnSvc.all();
      if (words.length === 0 && !anyGroup) {
        $scope.visible = all.slice(0, $scope.rowLimit);
        $scope.matching = all.length;
        return;
      }
      var shown = [];
      var matching = 0;
      for (var i = 0; i < all.length; i++) {
        if (passes(all[i], words, groups, anyGroup)) {
          matching++;
          if (shown.length < $scope.rowLimit) {
            shown.push(all[i]);
          }
        }
      }
      $scope.visible = shown;
      $scope.matching = matching;
    };
    $scope.$watch(function () { return txnSvc.version(); }, refresh);
    $scope.$watch("filter", refresh, true);
    $scope.$watch("rowLimit", refresh);

    $scope.toggleGroup = function (group) {
      $scope.filter.groups[group] = !$scope.filter.groups[group];
    };
    $scope.showMore = function () {
      $scope.rowLimit += kRowsShown;
    };

    $scope.clearList = function () {
      $scope.listNotice = "";
      $http({ method: "DELETE", url: "/api/requests", headers: { "X-Holvo-Inspector": "1" } })
        .success(function () { txnSvc.clear(); })
        .error(function (data, status) {
          $scope.listNotice = "Not cleared: " + ((data && data.error) || "status " + status);
        });
    };

    // Keys: "/" goes to the filter; Up and Down (or k and j) move the
    // selection along the rows shown; Enter opens the focused row.
    var move = function (step) {
      var rows = $scope.visible;
      if (rows.length === 0) {
        return -1;
      }
      var at = rows.indexOf(txnSvc.active());
      var next = at < 0 ? 0 : Math.max(0, Math.min(rows.length - 1, at + step));
      txnSvc.active(rows[next]);
      return next;
    };
    var focusRow = function (index) {
      var row = document.querySelectorAll("table.txns tr")[index];
      if (row) {
        row.focus();
      }
    };
    document.addEventListener("keydown", function (e) {
      if (e.ctrlKey || e.metaKey || e.altKey) {
        return;
      }
      var target = e.target;
      if (e.key === "/" && !typingIn(target)) {
        e.preventDefault();
        document.querySelector("input.filter-text").focus();
        return;
      }
      if (typingIn(target)) {
        return;
      }
      var step = e.key === "ArrowDown" || e.key === "j" ? 1 : e.key === "ArrowUp" || e.key === "k" ? -1 : 0;
      if (step !== 0) {
        e.preventDefault();
        var index = -1;
        $scope.$apply(function () { index = move(step); });
        focusRow(index);
      } else if (e.key === "Enter" && target && target.hasAttribute && target.hasAttribute("data-row")) {
        e.preventDefault();
        var txn = $scope.visible[Number(target.getAttribute("data-row"))];
        if (txn) {
          $scope.$apply(function () { txnSvc.active(txn); });
        }
      }
    });

    if (!window.WebSocket) {
      return;
    }
    // Messages that arrive close together are added in one update: an
    // update per message redraws the whole list each time, and a burst of
    // them would keep the page busy for minutes.
    // Under a flood, the gathering time grows with what showing an update
    // costs (the update and the page's layout after it), so the page spends
    // no more than about half its time on them and the rest on taking
    // messages in.
    var arrived = [];
    var gatherMs = kFeedBatchMs;
    var addArrived = function () {
      var messages = arrived;
      arrived = [];
      var started = Date.now();
      $scope.$apply(function () {
        angular.forEach(messages, function (text) {
          try {
            txnSvc.add(text);
          } catch (e) {
            console.log("Dropped a feed message that is not a transaction:", e);
          }
        });
      });
      // Once the frame with the update is drawn.
      requestAnimationFrame(function () {
        setTimeout(function () {
          gatherMs = Math.max(kFeedBatchMs, Math.min(kMaxGatherMs, kGatherPerCost * (Date.now() - started)));
        }, 0);
      });
    };

    // After a reconnection the inspector may have been restarted: the list
    // and the tunnels are read again. What the feed brings meanwhile is
    // kept.
    var reload = function () {
      var before = txnSvc.all().slice();
      $http.get("/api/requests?limit=" + kReloadLimit).success(function (data) {
        var kept = {};
        angular.forEach(data.requests, function (r) { kept[r.Id] = true; });
        var since = [];
        for (var i = 0; i < txnSvc.all().length && before.indexOf(txnSvc.all()[i]) < 0; i++) {
          if (!kept[txnSvc.all()[i].Id]) {
            since.push(txnSvc.all()[i]);
          }
        }
        txnSvc.replaceAll(data.requests);
        for (var j = since.length - 1; j >= 0; j--) {
          txnSvc.all().unshift(since[j]);
        }
      });
      $http.get("/api/tunnels").success(function (data) {
        $scope.tunnels = data.tunnels.map(function (t) {
          return { PublicUrl: t.url, LocalAddr: t.local_addr };
        });
      });
    };

    var retryMs = kFirstRetryMs;
    var connect = function (again) {
      var ws = new WebSocket("ws://" + location.host + "/_ws");
      ws.onopen = function () {
        console.log("connected websocket for real-time updates");
        retryMs = kFirstRetryMs;
        if (again) {
          $scope.$apply(function () {
            $scope.feed.disconnected = false;
            reload();
          });
        }
      };
      ws.onmessage = function (message) {
        arrived.push(message.data);
        if (arrived.length === 1) {
          setTimeout(addArrived, gatherMs);
        }
      };
      ws.onerror = function (err) {
        console.log("Web socket error:", err);
      };
      ws.onclose = function (cls) {
        console.log("Web socket closed:", cls);
        $scope.$apply(function () { $scope.feed.disconnected = true; });
        setTimeout(function () { connect(true); }, retryMs);
        retryMs = Math.min(retryMs * 2, kMaxRetryMs);
      };
    };
    connect(false);
  }]);

  // The rows of the transaction list, one per transaction of the bound
  // list, in its order. Drawn without a scope or watchers per row, reusing
  // the row of a transaction that stays: thousands of rows come and go in
  // a burst, and a template per row costs the page seconds. A click makes
  // the row's transaction active (as TxnNavItem's makeActive does).
  var kRowsPerFrame = 250;
  var kGrowAfterMs = 60;
  var kGrowStepMs = 16;

  holvo.directive("txnRows", ["txnSvc", function (txnSvc) {
    var cell = function (tr, className) {
      var td = document.createElement("td");
      td.className = className;
      tr.appendChild(td);
      return td;
    };
    var makeRow = function (txn) {
      var tr = document.createElement("tr");
      tr.tabIndex = 0;
      var row = { txn: txn, tr: tr };
      cell(tr, "path wrapped").textContent = txn.Req.MethodPath;
      var mark = cell(tr, "mark");
      if (txn.ConnCtx && txn.ConnCtx.Replay) {
        var label = document.createElement("span");
        label.className = "label label-info";
        label.textContent = "replay";
        mark.appendChild(label);
      }
      cell(tr, "status").textContent = (txn.Resp && txn.Resp.Status) || "";
      var duration = cell(tr, "duration");
      duration.style.textAlign = "right";
      duration.textContent = txn.Duration;
      tr.holvoRow = row;
      return row;
    };

    return {
      restrict: "A",
      link: function (scope, element, attrs) {
        var body = element[0];
        var rows = new WeakMap();  // transaction to its row
        var shown = [];

        var markActive = function () {
          var active = txnSvc.active();
          for (var i = 0; i < shown.length; i++) {
            var selected = !!active && active.Id === shown[i].txn.Id;
            if (shown[i].tr.classList.contains("selected") !== selected) {
              shown[i].tr.classList.toggle("selected", selected);
            }
          }
        };

        // A new list makes at most kRowsPerFrame new rows at once: after a
        // burst the newest show at once, and the rest follow a frame at a
        // time once no newer list has come for a moment (during a flood
        // they would be thrown away by the next list).
        var target = [];
        var growTimer = null;
        var growLater = function (delay) {
          growTimer = setTimeout(function () {
            if (draw(shown.length + kRowsPerFrame)) {
              growLater(kGrowStepMs);
            }
          }, delay);
        };
        var draw = function (count) {
          var list = target.slice(0, count);
          var next = [];
          var keep = new Set();
          for (var i = 0; i < list.length; i++) {
            var row = rows.get(list[i]);
            if (!row) {
              row = makeRow(list[i]);
              rows.set(list[i], row);
            }
            keep.add(row);
            next.push(row);
          }
          for (var j = 0; j < shown.length; j++) {
            if (!keep.has(shown[j])) {
              body.removeChild(shown[j].tr);
            }
          }
          // The rows that stay keep their order; new ones go in between.
          var at = body.firstChild;
          for (var k = 0; k < next.length; k++) {
            var tr = next[k].tr;
            if (tr !== at) {
              body.insertBefore(tr, at);
            } else {
              at = at.nextSibling;
            }
            tr.setAttribute("data-row", k);
          }
          shown = next;
          markActive();
          return shown.length < target.length;
        };
        var render = function (list) {
          target = list || [];
          var made = 0;
          for (var i = 0; i < target.length; i++) {
            if (rows.has(target[i])) {
              made++;
            }
          }
          clearTimeout(growTimer);
          if (draw(made + kRowsPerFrame)) {
            growLater(kGrowAfterMs);
          }
        };

        scope.$watch(attrs.txnRows, render);
        scope.$watch(function () { return txnSvc.active(); }, markActive);
        body.addEventListener("click", function (e) {
          var tr = e.target.closest("tr");
          if (tr && tr.holvoRow) {
            scope.$apply(function () { txnSvc.active(tr.holvoRow.txn); });
          }
        });
      }
    };
  }]);

  // A row's own actions, for markup that gives a row a scope of its own.
  holvo.controller("TxnNavItem", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.isActive = function () { return txnSvc.isActive($scope.txn); };
    $scope.makeActive = function () { txnSvc.active($scope.txn); };
  }]);

  holvo.controller("HttpTxn", ["$scope", "$interval", "txnSvc", function ($scope, $interval, txnSvc) {
    $scope.$watch(function () { return txnSvc.active(); }, function (txn) {
      $scope.txn = txn;
    });

    $scope.isoTime = function (start) {
      return start ? new Date(start * 1000).toISOString() : "";
    };
    $scope.relativeTime = function (start) {
      return start ? jQuery.timeago(new Date(start * 1000)) : "";
    };
    $scope.clientIp = function (addr) {
      return (addr || "").split(":")[0];
    };

    // Keeps the relative times current.
    $interval(angular.noop, 30000);
  }]);

  holvo.controller("HttpRequest", ["$scope", "$http", "txnSvc", function ($scope, $http, txnSvc) {
    $scope.curl = null;
    $scope.editor = null;
    $scope.feedback = null;
    $scope.$watch("txn.Req", function (req) {
      $scope.Req = req;
      $scope.curl = null;
      $scope.editor = null;
      $scope.feedback = null;
    });
    rawPanels($scope, "Req");

    var said = function (ok, text) {
      $scope.feedback = { ok: ok, text: text };
    };
    var refusal = function (data, status) {
      var why = data && typeof data === "object" ? data.error : data;
      return "Replay refused: " + (String(why || "").trim() || "status " + status);
    };

    $scope.replay = function () {
      // The inspector replays only for requests with its header, which a
      // page of another site cannot send.
      $http.post("/http/in/replay", "txnid=" + encodeURIComponent(txnSvc.active().Id), {
        headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Holvo-Inspector": "1" }
      }).success(function () {
        said(true, "Replay sent; its exchange is listed when the answer comes.");
      }).error(function (data, status) {
        said(false, refusal(data, status));
      });
    };

    $scope.showCurl = function () {
      $scope.curl = curlCommand(txnSvc.active());
      try {
        navigator.clipboard.writeText($scope.curl.text).then(function () {
          $scope.$apply(function () { $scope.curl.copied = true; });
        }, angular.noop);
      } catch (e) {
        // No clipboard here: the command is shown to copy by hand.
      }
    };

    $scope.editReplay = function () {
      var req = txnSvc.active().Req;
      if (req.Binary) {
        $scope.editor = { text: "", note: "This request is not text and can't be edited here; Replay sends it as captured." };
        return;
      }
      $scope.editor = { text: rawText(req).replace(/\r\n/g, "\n"), note: "" };
    };
    $scope.sendEdited = function () {
      var id = txnSvc.active().Id;
      $http.post("/api/requests/" + id + "/replay", editedRequest($scope.editor.text), {
        headers: { "Content-Type": "message/http", "X-Holvo-Inspector": "1" },
        transformRequest: angular.identity
      }).success(function () {
        $scope.editor = null;
        said(true, "Edited request sent; its exchange is listed when the answer comes.");
      }).error(function (data, status) {
        said(false, refusal(data, status));
      });
    };
    $scope.cancelEdit = function () {
      $scope.editor = null;
    };
  }]);

  holvo.controller("HttpResponse", ["$scope", function ($scope) {
    $scope.$watch("txn.Resp", function (resp) {
      $scope.Resp = resp;
    });
    rawPanels($scope, "Resp");
  }]);
})();
