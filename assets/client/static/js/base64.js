// Base64 (standard alphabet, "=" padding) for the inspector page.
//
//   Base64.decode(text) -> { bytes: [byte values], text: those bytes as UTF-8 }
//   Base64.encode(textOrBytes) -> Base64 text (a string is written as UTF-8)
//
// decode skips characters outside the alphabet, so line breaks and
// white space in the input do no harm.
(function (global) {
  "use strict";

  var alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  var values = {};
  for (var i = 0; i < alphabet.length; i++) {
    values[alphabet.charAt(i)] = i;
  }

  function decodeBytes(text) {
    var bytes = [];
    var bits = 0;
    var nbits = 0;
    for (var i = 0; i < text.length; i++) {
      var c = text.charAt(i);
      if (c === "=") {
        break;
      }
      var v = values[c];
      if (v === undefined) {
        continue;
      }
      bits = (bits << 6) | v;
      nbits += 6;
      if (nbits >= 8) {
        nbits -= 8;
        bytes.push((bits >> nbits) & 0xff);
        bits &= (1 << nbits) - 1;
      }
    }
    return bytes;
  }

  // A byte below 0x80 stands for itself, 0xC0 to 0xDF starts a two-byte
  // sequence and any other byte from 0x80 up a three-byte one. Bytes missing
  // at the end of the input count as zero.
  function utf8Text(bytes) {
    var at = function (i) { return i < bytes.length ? bytes[i] : 0; };
    var parts = [];
    var i = 0;
    while (i < bytes.length) {
      var c = bytes[i];
      if (c < 0x80) {
        parts.push(c);
        i += 1;
      } else if (c >= 0xc0 && c <= 0xdf) {
        parts.push(((c & 0x1f) << 6) | (at(i + 1) & 0x3f));
        i += 2;
      } else {
        parts.push(((c & 0x0f) << 12) | ((at(i + 1) & 0x3f) << 6) | (at(i + 2) & 0x3f));
        i += 3;
      }
    }
    var text = "";
    for (var from = 0; from < parts.length; from += 4096) {
      text += String.fromCharCode.apply(null, parts.slice(from, from + 4096));
    }
    return text;
  }

  function utf8Bytes(text) {
    var bytes = [];
    for (var i = 0; i < text.length; i++) {
      var c = text.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < text.length) {
        var low = text.charCodeAt(i + 1);
        if (low >= 0xdc00 && low <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
          i++;
        }
      }
      if (c < 0x80) {
        bytes.push(c);
      } else if (c < 0x800) {
        bytes.push(0xc0 | (c >> 6), 0x80 | (c & 0x3f));
      } else if (c < 0x10000) {
        bytes.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
      } else {
        bytes.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 0x3f),
                   0x80 | ((c >> 6) & 0x3f), 0x80 | (c & 0x3f));
      }
    }
    return bytes;
  }

  function encode(input) {
    var bytes = typeof input === "string" ? utf8Bytes(input) : input;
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
    return { bytes: bytes, text: utf8Text(bytes) };
  }

  global.Base64 = { encode: encode, decode: decode };
})(window);
