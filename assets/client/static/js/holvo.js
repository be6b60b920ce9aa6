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

  function escapeHtml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function highlight(lang, text) {
    try {
      // Ignore illegal lexemes: a body that does not parse is still shown.
      return hljs.highlight(lang, text, true).value;
    } catch (e) {
      return escapeHtml(text);
    }
  }

  function prepareBody(body, binary) {
    body.binary = binary;
    body.isForm = body.ContentType === "application/x-www-form-urlencoded";
    body.exists = body.Length > 0;
    body.hasError = body.Error !== "";

    var lang = languages[body.ContentType];
    var text = binary ? "" : Base64.decode(body.Text).text;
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
    if (msg.RawBytes === undefined) {
      var raw = Base64.decode(msg.Raw);
      msg.RawBytes = hexRepr(raw.bytes);
      if (!msg.Binary) {
        msg.RawText = raw.text;
      }
    }
    prepareBody(msg.Body, msg.Binary);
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

  var holvo = angular.module("holvo", ["ngSanitize"]);

  // TCP tunnels are listed as links too.
  holvo.config(["$compileProvider", function ($compileProvider) {
    $compileProvider.aHrefSanitizationWhitelist(/^\s*(https?|tcp|ftp|mailto|tel|file):/);
  }]);

  holvo.factory("txnSvc", function () {
    var txns = window.data.Txns || [];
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
  holvo.directive("body", ["$sanitize", function ($sanitize) {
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
        var render = function () {
          var body = scope.body;
          code.innerHTML = body && body.Text ? $sanitize(body.Text) : "";
          code.style.backgroundColor = "";
          if (body && body.ErrorOffset > -1) {
            markError(code, body.ErrorOffset);
          }
        };
        scope.$watch("body", render);
        scope.$watch("body.Text", render);
      }
    };
  }]);

  holvo.controller("HttpTxns", ["$scope", "txnSvc", function ($scope, txnSvc) {
    $scope.txns = txnSvc.all();
    $scope.tunnels = window.data.UiState.Tunnels;

    if (!window.WebSocket) {
      return;
    }
    var ws = new WebSocket("ws://" + location.host + "/_ws");
    ws.onopen = function () {
      console.log("connected websocket for real-time updates");
    };
    ws.onmessage = function (message) {
      $scope.$apply(function () {
        txnSvc.add(message.data);
      });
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
  }]);
})();
