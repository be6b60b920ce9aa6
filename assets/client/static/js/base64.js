// Base64 (standard alphabet, "=" padding) for the inspector page.
//
//   Base64.decode(text) -> { bytes: Uint8Array, text: those bytes as UTF-8 }
//   Base64.encode(textOrBytes) -> Base64 text (a string is written as UTF-8)
//
// decode skips characters outside the alphabet, so line breaks and
// white space in the input do no harm.
(function (global) {
  "use strict";

  var alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

  // The browser's own decoder (atob) does the work; characters outside
  // the alphabet are dropped first, as is a last lone character, which
  // holds fewer than eight bits.
  function decodeBytes(text) {
    var end = text.indexOf("=");
    var clean = (end < 0 ? text : text.substring(0, end)).replace(/[^A-Za-z0-9+\/]/g, "");
    if (clean.length % 4 === 1) {
      clean = clean.substring(0, clean.length - 1);
    }
    var binary = atob(clean);
    var bytes = new Uint8Array(binary.length);
    for (var i = 0; i < binary.length; i++) {
      bytes[i] = binary.charCodeAt(i);
    }
    return bytes;
  }

  // Every UTF-8 sequence, four-byte ones included; a byte that is not
  // valid UTF-8 becomes U+FFFD.
  var utf8Decoder = new TextDecoder("utf-8");
  var utf8Encoder = new TextEncoder();

  function encode(input) {
    var bytes = typeof input === "string" ? utf8Encoder.encode(input) : input;
    var out = "";
    for (var i = 0; i < bytes.length; i += 3) {
      var n = (bytes[i] << 16) | ((bytes[i + 1] || 0) << 8) | (bytes[i + 2] || 0);
      out += alphabet.charAt((n >> 18) & 63) + alphabet.charAt((n >> 12) & 63);
      out += i + 1 < bytes.length ? alphabet.charAt((n >> 6) & 63) : "=";
      out += i + 2 < bytes.length ? alphabet.charAt(n & 63) : "=";
    }
    return out;
  }

  function decode(text) {
    var bytes = decodeBytes(text || "");
    return { bytes: bytes, text: utf8Decoder.decode(bytes) };
  }

  global.Base64 = { encode: encode, decode: decode };
})(window);
