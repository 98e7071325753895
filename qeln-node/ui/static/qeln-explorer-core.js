// Explorer primitives shared by the node dashboard and the standalone
// explorer site. Self-contained on purpose: both copies must stay identical,
// so nothing here may depend on either page.
(function (global) {
  "use strict";

  function shortHash(value) {
    if (value === undefined || value === null || value === "" || value === 0) return "-";
    var text = String(value);
    if (text.length <= 14) return text;
    return text.slice(0, 10) + "..." + text.slice(-4);
  }

  function two(n) {
    return n < 10 ? "0" + n : String(n);
  }

  // A formatter costs far more to build than to use, and a table of a few
  // hundred rows would build one per row. One serves every call of the same
  // task (one table drawn); the next task builds a fresh one, so a change of
  // locale or time zone shows at once.
  var formatter = null;

  function dateFormatter() {
    if (formatter === null) {
      formatter = new Intl.DateTimeFormat(undefined, {
        year: "numeric",
        month: "2-digit",
        day: "2-digit",
        hour: "2-digit",
        minute: "2-digit",
        second: "2-digit",
        hourCycle: "h23",
      });
      Promise.resolve().then(function () {
        formatter = null;
      });
    }
    return formatter;
  }

  function formatTimestamp(seconds) {
    var value = Number(seconds === undefined || seconds === null ? 0 : seconds);
    if (!isFinite(value) || !(value > 0)) return "-";
    var date = new Date(value * 1000);
    var parts = {};
    try {
      dateFormatter().formatToParts(date).forEach(function (part) {
        parts[part.type] = part.value;
      });
    } catch (e) {
      parts = {};
    }
    function part(kind) {
      return parts[kind] !== undefined ? parts[kind] : "00";
    }
    // getTimezoneOffset is west-positive; the display is east-positive.
    var offset = -date.getTimezoneOffset();
    var sign = offset >= 0 ? "+" : "-";
    var abs = Math.abs(offset);
    var hours = Math.floor(abs / 60);
    var minutes = abs % 60;
    var zone = "GMT" + sign + hours + (minutes !== 0 ? ":" + two(minutes) : "");
    return (
      part("day") + "." + part("month") + "." + part("year") + " " +
      part("hour") + ":" + part("minute") + ":" + part("second") + " " + zone
    );
  }

  function isOk(status) {
    return status >= 200 && status < 300;
  }

  // Reads a reply by the node's error contract: a 200 reply carrying an
  // `error` member is a failure too (that is how lookups report "not found").
  function readJsonReply(response) {
    return response.text().then(function (text) {
      var data;
      try {
        data = text === "" ? {} : JSON.parse(text);
      } catch (e) {
        throw new Error(isOk(response.status) ? "Invalid JSON response" : "HTTP " + response.status);
      }
      var hasError = data !== null && typeof data === "object" && data.error !== undefined && data.error !== null;
      if (!isOk(response.status)) {
        throw new Error(hasError ? String(data.error) : "HTTP " + response.status);
      }
      if (hasError) throw new Error(String(data.error));
      return data;
    });
  }

  // A request read by the error contract above, with an optional time-out
  // (milliseconds) that covers the whole exchange, the reply body included,
  // so a node that stalls mid-reply cannot hold the caller either.
  function fetchJsonWithTimeout(url, init, timeoutMs) {
    var options = Object.assign({}, init || {});
    var timer = null;
    if (typeof AbortController !== "undefined" && timeoutMs) {
      var controller = new AbortController();
      options.signal = controller.signal;
      timer = setTimeout(function () {
        controller.abort();
      }, timeoutMs);
    }
    function done() {
      if (timer !== null) clearTimeout(timer);
      timer = null;
    }
    return fetch(url, options)
      .then(readJsonReply)
      .then(
        function (data) {
          done();
          return data;
        },
        function (err) {
          done();
          if (err && err.name === "AbortError") throw new Error("HTTP request timed out");
          throw err;
        }
      );
  }

  function fetchExplorerJson(url, timeoutMs) {
    return fetchJsonWithTimeout(url, {}, timeoutMs);
  }

  global.QelnExplorerCore = {
    shortHash: shortHash,
    formatTimestamp: formatTimestamp,
    fetchExplorerJson: fetchExplorerJson,
    fetchJsonWithTimeout: fetchJsonWithTimeout,
  };
})(typeof window !== "undefined" ? window : this);
