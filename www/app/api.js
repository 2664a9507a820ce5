// The page's client of a server: fetch with the authorization header the native client sends,
// the library, playback and sync endpoints the views need, and the picture and stream addresses.
// A reply of 401 tells the `unauthorized` listeners, which bring the sign-in back.
define('api', ['util', 'session'], function (util, session) {
  'use strict';

  var kProbeTimeoutMs = 8000;
  // How long the page waits for a server: for a whole reply, headers and body alike (a body that
  // trickles in would otherwise hold a view, or the reports queued behind it, for good), and
  // before a view that waits says that the server is slow to answer. Tests shorten them.
  var timing = { replyMs: 60000, slowAnswerMs: 5000 };
  // The longest text of a reply the page keeps, about a printed page: the longest overview people
  // write fits, while a name of megabytes from a hostile server would hold up every view that
  // lays it out. Far beyond any id or token, which are sent back whole.
  var kReadableLength = 4000;
  // The most of a reply the page takes in, counted after decoding, as on the native side: a small
  // compressed reply can inflate to gigabytes, and the page holds what it reads.
  var kReplyCeiling = 64 * 1024 * 1024;
  // The same for a picture. One sized to a tile or the details is tens or hundreds of KiB, a large
  // lossless one a few MiB; the few pictures on their way at once stay far below what strains the
  // page.
  var kPictureCeiling = 8 * 1024 * 1024;
  var unauthorizedListeners = [];

  function ApiError(message, status) {
    this.message = message;
    this.status = status || 0;
  }
  ApiError.prototype = Object.create(Error.prototype);

  // Nothing answered: the request failed before any reply came.
  function NoAnswer() {
    this.message = 'Nothing answered.';
  }
  NoAnswer.prototype = Object.create(Error.prototype);

  function TimedOut() {
    this.message = 'The reply took too long.';
  }
  TimedOut.prototype = Object.create(Error.prototype);

  // fetch bounded in time as a whole: the headers, and whatever `read(response, signal)` reads of
  // the body, come within `timeoutMs`, or the request is aborted with a TimedOut. Answers what
  // `read` answers; a failure before any reply is a NoAnswer. The request ends with its answer,
  // what was left unread too, and when `cancel` (a signal) aborts.
  function timedFetch(url, options, timeoutMs, read, cancel) {
    var controller = new AbortController();
    var timer = null;
    var expired = new Promise(function (resolve, reject) {
      timer = setTimeout(function () {
        reject(new TimedOut());
        controller.abort();
      }, timeoutMs);
    });
    if (cancel) {
      cancel.addEventListener('abort', function () { controller.abort(); });
    }
    options.signal = controller.signal;
    var reading = fetch(url, options).then(function (response) {
      return read ? read(response, controller.signal) : response;
    }, function () {
      throw new NoAnswer();
    });
    return Promise.race([reading, expired]).then(function (value) {
      clearTimeout(timer);
      controller.abort();
      return value;
    }, function (error) {
      clearTimeout(timer);
      controller.abort();
      throw error;
    });
  }

  function TooLarge(ceiling) {
    this.message = 'The reply passes ' + (ceiling || kReplyCeiling) + ' bytes.';
  }
  TooLarge.prototype = Object.create(Error.prototype);

  // A reply's body as bytes, read as it arrives and given up (the rest cancelled) once it passes
  // `ceiling` (the reply ceiling unless given), with a TooLarge, or once `signal` aborts. Every
  // body the page reads comes through here.
  function readBody(response, ceiling, signal) {
    var limit = ceiling || kReplyCeiling;
    if (!response.body || typeof response.body.getReader !== 'function') {
      return response.arrayBuffer().then(function (buffer) {
        if (buffer.byteLength > limit) {
          throw new TooLarge(limit);
        }
        return new Uint8Array(buffer);
      });
    }
    var reader = response.body.getReader();
    var chunks = [];
    var length = 0;
    if (signal) {
      signal.addEventListener('abort', function () {
        chunks = [];
        reader.cancel().catch(function () {});
      });
    }
    function next() {
      return reader.read().then(function (step) {
        if (step.done) {
          var bytes = new Uint8Array(length);
          var at = 0;
          chunks.forEach(function (chunk) {
            bytes.set(chunk, at);
            at += chunk.length;
          });
          return bytes;
        }
        length += step.value.length;
        if (length > limit) {
          chunks = [];
          reader.cancel().catch(function () {});
          throw new TooLarge(limit);
        }
        chunks.push(step.value);
        return next();
      });
    }
    return next();
  }

  function tooLargeError(info) {
    return new ApiError(serverName(info) + ' sent an answer too large to read.', 0);
  }

  // A reply's JSON, its texts cut to a readable length; null for an empty body.
  function readReply(response, signal) {
    return readBody(response, kReplyCeiling, signal).then(function (bytes) {
      var text = new TextDecoder().decode(bytes);
      return text ? util.readableTexts(JSON.parse(text), kReadableLength) : null;
    });
  }

  function serverName(info) {
    return (info && info.Name) || 'The server';
  }

  // What a refusal means, in words: the status code and address tell a person nothing.
  function refusal(info, status) {
    var name = serverName(info);
    if (status === 404) {
      return 'What was asked for is not on ' + (info && info.Name ? info.Name : 'the server') + '.';
    }
    if (status === 401) {
      return name + ' did not accept the sign-in.';
    }
    if (status === 403) {
      return name + ' does not allow this to this user.';
    }
    if (status >= 500) {
      return name + ' ran into a problem of its own. Try again in a moment.';
    }
    return name + ' did not understand the request.';
  }

  function call(info, method, path, query, body, timeoutMs) {
    var address = session.address(info);
    var url = util.buildUrl(address, path, query);
    var headers = { 'X-Quro-Authorization': session.authorization(info), 'Accept': 'application/json' };
    // A redirect would take the token and the body along to wherever it points.
    var options = { method: method, headers: headers, redirect: 'manual' };
    if (body !== undefined) {
      headers['Content-Type'] = 'application/json';
      options.body = JSON.stringify(body);
    }
    return timedFetch(url, options, timeoutMs || timing.replyMs, function (response, signal) {
      if (response.type === 'opaqueredirect') {
        throw new ApiError(serverName(info) + ' sent the request on to another address, which this app does not ' +
          'follow. Add the server by the address it sends to.', 0);
      }
      if (response.status === 401 && info && info.AccessToken) {
        unauthorizedListeners.forEach(function (listener) { listener(info); });
      }
      if (!response.ok) {
        throw new ApiError(refusal(info, response.status), response.status);
      }
      if (response.status === 204) {
        return null;
      }
      return readReply(response, signal).catch(function (error) {
        throw error instanceof TooLarge ? tooLargeError(info) : error;
      });
    }).catch(function (error) {
      if (error instanceof TimedOut) {
        throw new ApiError(serverName(info) + ' is too slow to answer. Try again in a moment.', 0);
      }
      if (error instanceof NoAnswer) {
        throw new ApiError(serverName(info) + ' does not answer. It may be off, or out of reach from this network.', 0);
      }
      throw error;
    });
  }

  function userPath(info, rest) {
    return 'Users/' + encodeURIComponent(info.UserId) + rest;
  }

  var itemFields = 'PrimaryImageAspectRatio,Overview,MediaSources,MediaStreams,ProductionYear,RunTimeTicks,' +
    'UserData,ChildCount,AlbumArtist,Artists';
  // What a tile shows; its details are read when it is opened. Media sources and streams are the
  // bulk of a reply, and a grid asks for page after page.
  var tileFields = 'PrimaryImageAspectRatio,ProductionYear,UserData,ChildCount,AlbumArtist,Artists';

  return {
    ApiError: ApiError,
    TooLarge: TooLarge,
    readBody: readBody,
    timing: timing,
    tileFields: tileFields,
    onUnauthorized: function (listener) { unauthorizedListeners.push(listener); },

    // The public system information of an address: {Id, ServerName, Version}, or an ApiError that
    // tells an address where nothing answers from one where something else does. Asked without
    // our header, so that a server which does not know us gets no preflight to refuse.
    probe: function (address) {
      var url = util.buildUrl(address, 'system/info/public', { format: 'json' });
      var notOurs = new ApiError('The address answers, but not as a Quro server.', 0);
      return timedFetch(url, { headers: { 'Accept': 'application/json' } }, kProbeTimeoutMs, function (response, signal) {
        if (!response.ok) {
          throw notOurs;
        }
        return readReply(response, signal).then(function (reply) {
          if (!reply || typeof reply.Id !== 'string' || !reply.Id) {
            throw notOurs;
          }
          return reply;
        }, function (error) { throw error instanceof TooLarge ? tooLargeError(null) : notOurs; });
      }).catch(function (error) {
        if (!(error instanceof NoAnswer) && !(error instanceof TimedOut)) {
          throw error;
        }
        // Unreadable to the page (no CORS answer): whether anything answered at all.
        return timedFetch(url, { mode: 'no-cors' }, kProbeTimeoutMs).then(function () { throw notOurs; }, function () {
          throw new ApiError('No server answers at that address.', 0);
        });
      });
    },

    // Sent without a token: a sign-in needs none, and the address may be new.
    authenticate: function (info, userName, password) {
      var target = JSON.parse(JSON.stringify(info));
      delete target.AccessToken;
      return call(target, 'POST', 'Users/AuthenticateByName', undefined, { Username: userName, Pw: password });
    },

    logout: function (info) {
      return call(info, 'POST', 'Sessions/Logout').catch(function () { return null; });
    },

    views: function (info) {
      return call(info, 'GET', userPath(info, '/Views'));
    },

    // One page of the items under a parent (or matching a search), with their total count; the
    // query may name fewer Fields.
    items: function (info, query) {
      var full = { Fields: itemFields, ImageTypeLimit: 1, EnableImageTypes: 'Primary' };
      Object.keys(query || {}).forEach(function (key) { full[key] = query[key]; });
      return call(info, 'GET', userPath(info, '/Items'), full);
    },

    item: function (info, itemId) {
      return call(info, 'GET', userPath(info, '/Items/' + encodeURIComponent(itemId))).catch(function (error) {
        if (error.status === 404) {
          throw new ApiError('This item is not on ' + (info.Name || 'the server') + ': it may have been removed.', 404);
        }
        throw error;
      });
    },

    resume: function (info, limit) {
      return call(info, 'GET', userPath(info, '/Items/Resume'),
        { Limit: limit, Fields: itemFields, MediaTypes: 'Video,Audio' });
    },

    // What the server plays the item from and the play session it opens for this playback:
    // {MediaSources, PlaySessionId}. Its reports name that session.
    playbackInfo: function (info, item, startPosMs) {
      return call(info, 'POST', 'Items/' + encodeURIComponent(item.Id) + '/PlaybackInfo', { UserId: info.UserId },
        { UserId: info.UserId, StartTimeTicks: util.msToTicks(startPosMs), IsPlayback: true, AutoOpenLiveStream: true });
    },

    // A playback report: `kind` '' (started), 'Progress' or 'Stopped'.
    reportPlayback: function (info, kind, report) {
      return call(info, 'POST', 'Sessions/Playing' + (kind ? '/' + kind : ''), undefined, report);
    },

    latest: function (info, limit) {
      return call(info, 'GET', userPath(info, '/Items/Latest'), { Limit: limit, Fields: itemFields });
    },

    // The episode of a series to watch next; null when the server names none.
    nextUp: function (info, seriesId) {
      return call(info, 'GET', 'Shows/NextUp', { SeriesId: seriesId, UserId: info.UserId, Limit: 1, Fields: itemFields })
        .then(function (reply) { return reply && Array.isArray(reply.Items) && reply.Items[0] ? reply.Items[0] : null; });
    },

    // The sync job items the server holds ready for the device `targetId`.
    readySyncItems: function (info, targetId) {
      return call(info, 'GET', 'Sync/Items/Ready', { TargetId: targetId });
    },

    createSyncJob: function (info, request) {
      return call(info, 'POST', 'Sync/Jobs', undefined, request);
    },

    cancelSyncJob: function (info, jobId) {
      return call(info, 'DELETE', 'Sync/Jobs/' + encodeURIComponent(String(jobId)));
    },

    // The address of a picture of an item, sized to the tile; the page loads it with `picture`.
    // Pictures need no token, so none is in the address.
    imageUrl: function (info, item, maxHeight, type) {
      var kind = type || 'Primary';
      var tags = item.ImageTags || {};
      var tag = tags[kind];
      var id = item.Id;
      if (!tag && item.AlbumId && item.AlbumPrimaryImageTag) {
        id = item.AlbumId;
        tag = item.AlbumPrimaryImageTag;
      }
      if (!tag && item.SeriesId && item.SeriesPrimaryImageTag) {
        id = item.SeriesId;
        tag = item.SeriesPrimaryImageTag;
      }
      if (!tag) {
        return null;
      }
      return util.buildUrl(session.address(info), 'Items/' + encodeURIComponent(id) + '/Images/' + kind,
        { maxHeight: Math.round(maxHeight), tag: tag, quality: 90 });
    },

    // The picture at `url` as a Blob of its type (read from its first bytes), bounded in size and
    // time as every reply is; `cancel` (a signal) gives it up. Sent without credentials, as an
    // image element would.
    picture: function (url, cancel) {
      return timedFetch(url, { credentials: 'omit' }, timing.replyMs, function (response, signal) {
        if (!response.ok) {
          throw new ApiError('No picture at ' + url, response.status);
        }
        return readBody(response, kPictureCeiling, signal);
      }, cancel).then(function (bytes) {
        var type = util.pictureType(bytes.subarray(0, 512));
        if (!type) {
          throw new ApiError('Not a picture: ' + url, 0);
        }
        return new Blob([bytes], { type: type });
      });
    },

    // The address the native player streams from, in the play session the server opened (which
    // the native side reports playback under). The engine cannot send our header, so the
    // token rides in the query ("api_key"); such addresses are never written to the page's logs
    // (and the native log masks api_key).
    streamUrl: function (info, item, source, playSessionId) {
      var audio = item.MediaType === 'Audio';
      var query = {
        'static': 'true',
        MediaSourceId: source ? source.Id : item.Id,
        DeviceId: session.device.deviceId,
        PlaySessionId: playSessionId,
        api_key: info.AccessToken
      };
      return util.buildUrl(session.address(info), (audio ? 'Audio/' : 'Videos/') + encodeURIComponent(item.Id) +
        '/stream' + (source && source.Container ? '.' + encodeURIComponent(source.Container) : ''), query);
    }
  };
});
