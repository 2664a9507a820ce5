// Pure helpers of the web client: addresses, URLs, the authorization header, times, item links.
// No DOM and no state here, so that they can be checked outside a page.
define('util', function () {
  'use strict';

  var kTicksPerMs = 10000;

  // A typed server address as a base URL: http or https only, no trailing slash, the default
  // scheme http, the host in lower case. Answers {address} or {error}. Parsed by hand, as the
  // page's engine may lack URL.
  function normaliseAddress(text) {
    var value = String(text === undefined || text === null ? '' : text).trim();
    if (!value) {
      return { error: 'Type the address of your server.' };
    }
    var scheme = /^([a-zA-Z][a-zA-Z0-9+.-]*):(\/\/)?(.*)$/.exec(value);
    if (scheme && (scheme[2] || !/^\d+(\/|$)/.test(scheme[3]))) {
      if (!/^https?$/i.test(scheme[1])) {
        return { error: 'Only http and https addresses can be used.' };
      }
      if (!scheme[2]) {
        return { error: 'That is not a valid address.' };
      }
    } else {
      value = 'http://' + value;
    }
    var parts = /^(https?):\/\/(\[[0-9a-fA-F:.]+\]|[a-zA-Z0-9._~-]+)(?::(\d{1,5}))?(\/[^?#\s]*)?$/i.exec(value);
    if (!parts || (parts[3] !== undefined && (Number(parts[3]) < 1 || Number(parts[3]) > 65535))) {
      return { error: 'That is not a valid address.' };
    }
    var path = (parts[4] || '').replace(/\/+$/, '');
    return { address: parts[1].toLowerCase() + '://' + parts[2].toLowerCase() +
      (parts[3] !== undefined ? ':' + Number(parts[3]) : '') + path };
  }

  // The server's API root: the address with "/quro" unless it already ends so.
  function apiRoot(address) {
    var base = String(address).replace(/\/+$/, '');
    if (!/\/quro$/i.test(base)) {
      base += '/quro';
    }
    return base;
  }

  // address + "/quro/" + path + "?" + the query's set values, each percent-encoded.
  function buildUrl(address, path, query) {
    var url = apiRoot(address) + '/' + String(path).replace(/^\/+/, '');
    var parts = [];
    Object.keys(query || {}).forEach(function (key) {
      var value = query[key];
      if (value === undefined || value === null || value === '') {
        return;
      }
      if (Array.isArray(value)) {
        value = value.join(',');
      }
      parts.push(encodeURIComponent(key) + '=' + encodeURIComponent(String(value)));
    });
    return parts.length ? url + '?' + parts.join('&') : url;
  }

  function withoutQuotes(value) {
    return String(value === undefined || value === null ? '' : value).replace(/["'\u2018\u2019\u201C\u201D]/g, '');
  }

  // Percent-encodes what may not stand in a URL's query, as the native client does (so that both
  // name the device alike): the query's own delimiters stay.
  function encodeQueryAllowed(text) {
    return encodeURIComponent(String(text)).replace(/%(21|24|26|27|28|29|2A|2B|2C|2F|3A|3B|3D|3F|40)/gi,
      function (match, hex) { return String.fromCharCode(parseInt(hex, 16)); });
  }

  // The value of "X-Quro-Authorization", as the native client writes it.
  function authorizationValue(device, token) {
    return 'Corvandel Device=' + encodeQueryAllowed(device.deviceName || '') +
      ',DeviceId=' + withoutQuotes(device.deviceId) +
      ',Version=' + withoutQuotes(device.appVersion) +
      ',Client=' + withoutQuotes(device.appName) +
      ',Token=' + withoutQuotes(token);
  }

  // A URL fit for a log line: secrets in the query replaced.
  function redactUrl(url) {
    return String(url).replace(/([?&](?:api_key|X-Quro-Token|AccessToken|token)=)[^&#]*/gi, '$1***');
  }

  function ticksToMs(ticks) {
    return Math.floor((Number(ticks) || 0) / kTicksPerMs);
  }

  function msToTicks(ms) {
    return Math.round((Number(ms) || 0) * kTicksPerMs);
  }

  function pad(number) {
    return number < 10 ? '0' + number : String(number);
  }

  // The time of day of `ms` (since 1970) as "hh:mm", or "hh:mm:ss" with `seconds`; "" for what is
  // no moment.
  function clockTime(ms, seconds) {
    var date = new Date(typeof ms === 'number' ? ms : NaN);
    return isNaN(date.getTime()) ? '' : pad(date.getHours()) + ':' + pad(date.getMinutes()) +
      (seconds ? ':' + pad(date.getSeconds()) : '');
  }

  // A player position: "m:ss" below an hour, "h:mm:ss" from one; negatives and non-numbers are 0.
  function formatTime(ms) {
    var total = Math.floor((Number(ms) > 0 ? Number(ms) : 0) / 1000);
    var hours = Math.floor(total / 3600);
    var minutes = Math.floor((total % 3600) / 60);
    var seconds = total % 60;
    return hours > 0 ? hours + ':' + pad(minutes) + ':' + pad(seconds) : minutes + ':' + pad(seconds);
  }

  // A run time from server ticks: "1 h 42 min", "42 min", "" when unknown.
  function formatRunTime(ticks) {
    var minutes = Math.round(ticksToMs(ticks) / 60000);
    if (!(minutes > 0)) {
      return '';
    }
    var hours = Math.floor(minutes / 60);
    return hours > 0 ? hours + ' h ' + (minutes % 60) + ' min' : minutes + ' min';
  }

  // An item link "quro://items?itemid=..&serverid=..": scheme exact, host and names in any case.
  function parseItemLink(url) {
    var match = /^quro:\/\/([^/?#]*)\/?\?([^#]*)/.exec(String(url));
    if (!match || match[1].toLowerCase() !== 'items') {
      return null;
    }
    var found = {};
    match[2].split('&').forEach(function (pair) {
      var at = pair.indexOf('=');
      var name = decodeURIComponent(at < 0 ? pair : pair.slice(0, at)).toLowerCase();
      var value = at < 0 ? '' : decodeURIComponent(pair.slice(at + 1).replace(/\+/g, ' '));
      found[name] = value;
    });
    return found.itemid && found.serverid ? { itemId: found.itemid, serverId: found.serverid } : null;
  }

  // The start position of a resumable item, in milliseconds.
  function resumePositionMs(item) {
    var data = item && item.UserData;
    return data && data.PlaybackPositionTicks ? ticksToMs(data.PlaybackPositionTicks) : 0;
  }

  // Whether a progress report goes out now, as the native client throttles them: every event but a
  // time update at once; a time update when ten seconds have passed since the last report that
  // went out (`last`: {atMs, positionMs}, null when none or when another event came since), or
  // sooner when the position moved more than ten seconds from where steady playing would have it
  // (a seek). A time update at position 0 within the ten seconds stays back.
  function progressReportDue(last, nowMs, positionMs, eventName) {
    var spanMs = 9999;
    if (eventName !== 'timeupdate' || !last) {
      return true;
    }
    var elapsed = nowMs - last.atMs;
    if (elapsed > spanMs) {
      return true;
    }
    if (!positionMs) {
      return false;
    }
    return Math.abs(positionMs - (last.positionMs + elapsed)) > spanMs;
  }

  // Streams of one kind of a media source, in the server's order.
  function streamsOfType(source, type) {
    return ((source && source.MediaStreams) || []).filter(function (stream) { return stream.Type === type; });
  }

  // The first and last index of the grid rows that show in a viewport, with `spare` rows more on
  // each side.
  function visibleRows(scrollTop, viewportHeight, rowHeight, rowCount, spare) {
    if (!(rowHeight > 0) || rowCount <= 0) {
      return { first: 0, last: -1 };
    }
    var first = Math.max(0, Math.floor(scrollTop / rowHeight) - spare);
    var last = Math.min(rowCount - 1, Math.ceil((scrollTop + viewportHeight) / rowHeight) + spare);
    return { first: first, last: last };
  }

  // Where the sync pass keeps a downloaded item's artwork, best first, as addresses of our own
  // loopback server below /Documents/ (which keeps every path inside that folder), so it shows
  // offline. Each file is named after the item id, the image type and index 0, with no extension.
  function localPictureUrls(item) {
    var candidates = [];
    function add(id, type, tag) {
      if (typeof id === 'string' && id && tag) {
        candidates.push('/Documents/images/' + encodeURIComponent(id + '_' + type + '_0'));
      }
    }
    var tags = (item && item.ImageTags) || {};
    item = item || {};
    add(item.Id, 'Primary', tags.Primary);
    add(item.AlbumId, 'Primary', item.AlbumPrimaryImageTag);
    add(item.SeriesId, 'Primary', item.SeriesPrimaryImageTag);
    add(item.ParentPrimaryImageItemId, 'Primary', item.ParentPrimaryImageTag);
    add(item.ParentThumbItemId, 'Thumb', item.ParentThumbImageTag);
    add(item.Id, 'Thumb', tags.Thumb);
    return candidates;
  }

  // The picture type of a file from its first bytes (a list of numbers): PNG, JPEG, GIF, WebP or
  // SVG; null for anything else.
  function pictureType(bytes) {
    function starts(prefix, at) {
      for (var i = 0; i < prefix.length; i++) {
        var expected = typeof prefix === 'string' ? prefix.charCodeAt(i) : prefix[i];
        if (bytes[(at || 0) + i] !== expected) {
          return false;
        }
      }
      return true;
    }
    if (starts([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A])) {
      return 'image/png';
    }
    if (starts([0xFF, 0xD8, 0xFF])) {
      return 'image/jpeg';
    }
    if (starts('GIF87a') || starts('GIF89a')) {
      return 'image/gif';
    }
    if (starts('RIFF') && starts('WEBP', 8)) {
      return 'image/webp';
    }
    var head = '';
    for (var i = 0; i < bytes.length && i < 512; i++) {
      head += String.fromCharCode(bytes[i]);
    }
    return /^(\xEF\xBB\xBF)?\s*(<\?xml[^>]*>\s*)?(<!--[\s\S]*?-->\s*)*(<!DOCTYPE svg[^>]*>\s*)?<svg[\s>]/.test(head)
      ? 'image/svg+xml' : null;
  }

  // `value` (parsed JSON) with every text longer than `maxLength` cut there, ending in an ellipsis;
  // changed in place. A pair of surrogates is never split. Walked without recursion: a reply may
  // nest as deep as the parser allows.
  function readableTexts(value, maxLength) {
    var cut = function (text) {
      if (text.length <= maxLength) {
        return text;
      }
      var end = maxLength;
      var last = text.charCodeAt(end - 1);
      if (last >= 0xD800 && last <= 0xDBFF) {
        end -= 1;
      }
      return text.slice(0, end) + '\u2026';
    };
    if (typeof value === 'string') {
      return cut(value);
    }
    var pending = value && typeof value === 'object' ? [value] : [];
    while (pending.length) {
      var node = pending.pop();
      var keys = Object.keys(node);
      for (var i = 0; i < keys.length; i++) {
        var member = node[keys[i]];
        if (typeof member === 'string') {
          node[keys[i]] = cut(member);
        } else if (member && typeof member === 'object') {
          pending.push(member);
        }
      }
    }
    return value;
  }

  // Tracks of an album, episodes of a season, in the order they have there: by disc (or season),
  // then number, then name with the numbers in it read as numbers ("2" before "10"). Those without
  // a number come after those with one.
  function compareInSet(a, b) {
    var number = function (value) { return typeof value === 'number' && isFinite(value) ? value : Infinity; };
    var pairs = [[number(a.ParentIndexNumber), number(b.ParentIndexNumber)],
      [number(a.IndexNumber), number(b.IndexNumber)]];
    for (var i = 0; i < pairs.length; i++) {
      if (pairs[i][0] !== pairs[i][1]) {
        return pairs[i][0] < pairs[i][1] ? -1 : 1;
      }
    }
    return String(a.Name || '').localeCompare(String(b.Name || ''), undefined, { numeric: true, sensitivity: 'base' });
  }

  return {
    normaliseAddress: normaliseAddress,
    apiRoot: apiRoot,
    buildUrl: buildUrl,
    authorizationValue: authorizationValue,
    redactUrl: redactUrl,
    ticksToMs: ticksToMs,
    msToTicks: msToTicks,
    formatTime: formatTime,
    clockTime: clockTime,
    formatRunTime: formatRunTime,
    parseItemLink: parseItemLink,
    resumePositionMs: resumePositionMs,
    progressReportDue: progressReportDue,
    streamsOfType: streamsOfType,
    visibleRows: visibleRows,
    localPictureUrls: localPictureUrls,
    pictureType: pictureType,
    readableTexts: readableTexts,
    compareInSet: compareInSet
  };
});
