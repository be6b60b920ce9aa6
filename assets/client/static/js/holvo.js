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

  function prepareBody(body, binary) {
    body.binary = binary;
    body.isForm = body.ContentType === "application/x-www-form-urlencoded";
    body.exists = body.Length > 0;
    body.hasError = body.Error !== "";

    var lang = languages[body.ContentType];
    var text = binary ? "" : Base64.decode(body.Text).text;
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

  // How long the feed gathers messages before the page shows them.
  var kFeedBatchMs = 20;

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

    return {
      all: function () { return txns; },
      add: function (message) {
        var txn = JSON.parse(message);
        txn.Duration = durationText(txn.Duration);
        txns.unshift(txn);
        if (!activeTxn) {
          setActive(txn);
        }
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
        '  <div ng-hide="body.isForm || binary">' +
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

  holvo.controller("HttpTxns", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.txns = txnSvc.all();
    $scope.tunnels = pageData().UiState.Tunnels;

    if (!window.WebSocket) {
      return;
    }
    // Messages that arrive close together are added in one update: an
    // update per message redraws the whole list each time, and a burst of
    // them would keep the page busy for minutes.
    var arrived = [];
    var addArrived = function () {
      var messages = arrived;
      arrived = [];
      $scope.$apply(function () {
        angular.forEach(messages, function (text) {
          try {
            txnSvc.add(text);
          } catch (e) {
            console.log("Dropped a feed message that is not a transaction:", e);
          }
        });
      });
    };
    var ws = new WebSocket("ws://" + location.host + "/_ws");
    ws.onopen = function () {
      console.log("connected websocket for real-time updates");
    };
    ws.onmessage = function (message) {
      arrived.push(message.data);
      if (arrived.length === 1) {
        setTimeout(addArrived, kFeedBatchMs);
      }
    };
    ws.onerror = function (err) {
      console.log("Web socket error:", err);
    };
    ws.onclose = function (cls) {
      console.log("Web socket closed:", cls);
    };
  }]);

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
    $scope.$watch("txn.Req", function (req) {
      $scope.Req = req;
    });
    rawPanels($scope, "Req");

    $scope.replay = function () {
      // The inspector replays only for requests with its header, which a
      // page of another site cannot send.
      $http.post("/http/in/replay", "txnid=" + encodeURIComponent(txnSvc.active().Id), {
        headers: { "Content-Type": "application/x-www-form-urlencoded", "X-Holvo-Inspector": "1" }
      });
    };
  }]);

  holvo.controller("HttpResponse", ["$scope", function ($scope) {
    $scope.$watch("txn.Resp", function (resp) {
      $scope.Resp = resp;
    });
    rawPanels($scope, "Resp");
  }]);
})();
