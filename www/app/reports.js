// Playback the page reports to the server itself: what it plays as video in the native player (the
// native side reports audio alone) and, the same way, what a player of the page's own would play:
// a start when the media has loaded, progress (throttled as the native client throttles it) and a
// stop with the position last heard, each to the server and user that played it, whatever server
// the item's record names. A downloaded item is reported as an offline action instead, which the
// offline database keeps until the next sync posts it to that server. A stop is kept until its
// server has taken it, and sent again while the server is away (see `deliverStop`). When the
// application closes, the native side reports a server's playback (see `handOver`).
define('reports', ['util', 'api', 'session'], function (util, api, session) {
  'use strict';

  var post = window.NativeBridge.post;
  // Offline actions date themselves in seconds since 2001-01-01, as the native store does.
  var kUnixSecondsAt2001 = 978307200;
  var kFirstRetryMs = 2000;
  var kLastRetryMs = 30000;
  var kPendingStopsKey = 'quro.pendingStops';
  var current = null;
  // Per server, the last report on its way to it.
  var lastSent = {};
  // Stops their servers have not taken yet, those on their way too: {serverId, userId, info,
  // report, item, positionMs, sending, handedOver, taken}.
  var pendingStops = [];
  var retryTimer = null;
  var retryDelayMs = kFirstRetryMs;

  // A server takes its reports one after another, each once it has answered the one before: sent
  // side by side to a slow server, a progress could come before the start it follows, and a stop
  // before the progress it ends. Answers null once the server took it, else why it did not.
  function send(info, kind, report) {
    var server = info.Id || '';
    var sent = (lastSent[server] || Promise.resolve()).then(function () {
      return api.reportPlayback(info, kind, report).then(function () { return null; }, function (error) {
        return error || new api.ApiError('', 0);
      });
    });
    lastSent[server] = sent;
    return sent;
  }

  // Whether the server may take the report later: it did not answer, or failed on its own side.
  function worthRetrying(failure) {
    return failure.status === 0 || failure.status >= 500;
  }

  // Sends a stop, and keeps it until its server takes it: answers its item once the server has it
  // (or refused it for good), null once it was kept as an offline action instead.
  function deliverStop(stop) {
    return new Promise(function (resolve) {
      stop.taken = resolve;
      pendingStops.push(stop);
      storePendingStops();
      attempt(stop);
    });
  }

  // What a stop is sent with: its server as signed in now, while the user that played it is still
  // the one signed in there (a new sign-in brings a new token), or as it played for a server no
  // longer known; none while its user is away from the server.
  function playedWith(stop) {
    var info = session.server(stop.serverId);
    if (!info) {
      return stop.info;
    }
    return info.AccessToken && (!stop.userId || info.UserId === stop.userId) ? info : null;
  }

  function attempt(stop) {
    var info = playedWith(stop);
    if (!info || !info.AccessToken) {
      retryLater();
      return;
    }
    stop.sending = true;
    send(info, 'Stopped', stop.report).then(function (failure) {
      stop.sending = false;
      if (stop.handedOver) {
        return;
      }
      if (failure && worthRetrying(failure)) {
        retryLater();
        return;
      }
      if (!failure) {
        retryDelayMs = kFirstRetryMs;
      }
      forget(stop);
      stop.taken(stop.item);
    });
  }

  function forget(stop) {
    var at = pendingStops.indexOf(stop);
    if (at >= 0) {
      pendingStops.splice(at, 1);
      storePendingStops();
    }
  }

  // A stop its server did not take waits, also in the page's storage, and is sent again after a
  // pause that grows from 2 s to 30 s, so that it reaches the server soon after it answers again.
  function retryLater() {
    if (retryTimer || !pendingStops.length) {
      return;
    }
    retryTimer = setTimeout(function () {
      retryTimer = null;
      pendingStops.filter(function (stop) { return !stop.sending; }).forEach(attempt);
    }, retryDelayMs);
    retryDelayMs = Math.min(kLastRetryMs, retryDelayMs * 2);
  }

  function storePendingStops() {
    try {
      var kept = pendingStops.map(function (stop) {
        return { serverId: stop.serverId, userId: stop.userId, report: stop.report, item: stop.item,
          positionMs: stop.positionMs };
      });
      if (kept.length) {
        localStorage.setItem(kPendingStopsKey, JSON.stringify(kept));
      } else {
        localStorage.removeItem(kPendingStopsKey);
      }
    } catch (error) {
      // Without storage they still wait while the page runs.
    }
  }

  // Stops kept by a page that ended before their servers took them.
  function restorePendingStops() {
    var kept = [];
    try {
      kept = JSON.parse(localStorage.getItem(kPendingStopsKey) || '[]');
    } catch (error) {
      kept = [];
    }
    (Array.isArray(kept) ? kept : []).forEach(function (stop) {
      if (stop && typeof stop.serverId === 'string' && (stop.userId === undefined || typeof stop.userId === 'string') &&
          stop.report && stop.item && typeof stop.item.Id === 'string') {
        stop.taken = function () {};
        pendingStops.push(stop);
      }
    });
    retryLater();
  }

  function progressReport(playback, eventName) {
    var report = {
      ItemId: playback.item.Id,
      MediaSourceId: playback.sourceId,
      PlaySessionId: playback.playSessionId,
      PositionTicks: util.msToTicks(playback.positionMs),
      CanSeek: true,
      IsPaused: playback.paused,
      IsMuted: false,
      PlayMethod: 'DirectPlay'
    };
    if (eventName) {
      report.EventName = eventName;
    }
    return report;
  }

  // An offline action for the server and user that played it (a playback or a stop), which the
  // sync posts there.
  function keepOffline(played) {
    var action = {
      Date: Date.now() / 1000 - kUnixSecondsAt2001,
      ItemId: played.item.Id,
      ServerId: played.serverId,
      PositionTicks: util.msToTicks(played.positionMs),
      Type: 0
    };
    if (played.userId) {
      action.UserId = played.userId;
    }
    post('localDatabase', { command: 'addUserAction', args: [JSON.stringify(action)] });
  }

  // Ends the playback followed so far with a stop at `positionMs` (or the position last heard).
  // One that never loaded is not reported: it changed nothing on the server. Answers the item
  // whose data on its server the stop changed, once the server has answered; null for none.
  function end(positionMs) {
    var playback = current;
    current = null;
    if (!playback || !playback.started) {
      return Promise.resolve(null);
    }
    if (positionMs !== undefined) {
      playback.positionMs = positionMs;
    }
    if (playback.local) {
      keepOffline(playback);
      return Promise.resolve(null);
    }
    return deliverStop({
      serverId: playback.serverId,
      userId: playback.userId,
      info: playback.info,
      report: {
        ItemId: playback.item.Id,
        MediaSourceId: playback.sourceId,
        PlaySessionId: playback.playSessionId,
        PositionTicks: util.msToTicks(playback.positionMs)
      },
      item: { Id: playback.item.Id, SeasonId: playback.item.SeasonId, SeriesId: playback.item.SeriesId },
      positionMs: playback.positionMs
    });
  }

  // Follows a new playback (ending the one before): {info, item, sourceId, playSessionId, local,
  // positionMs}. A server's item without a play session is not reported. Its reports go to the
  // server and user of `info`; a downloaded item played without one is kept for the server the
  // offline database holds it for, and the user signed in there now.
  function begin(what) {
    end();
    if (!what.item || (!what.local && !(what.info && what.playSessionId))) {
      return;
    }
    var serverId = what.info ? what.info.Id || '' : what.item.ServerId || '';
    var player = what.info || session.server(serverId);
    current = {
      serverId: serverId, userId: (player && player.UserId) || undefined,
      info: what.info, item: what.item, sourceId: what.sourceId || what.item.Id, playSessionId: what.playSessionId,
      local: !!what.local, positionMs: what.positionMs || 0, paused: false, started: false, last: null, opening: true
    };
  }

  // The player begins the file of the playback followed: an end heard before it was the file before.
  function opening() {
    if (current) {
      current.opening = false;
    }
  }

  // The player says the file ended or failed.
  function ended(positionMs) {
    return current && !current.opening ? end(positionMs) : Promise.resolve(null);
  }

  function started() {
    if (!current || current.started) {
      return;
    }
    current.started = true;
    if (!current.local) {
      send(current.info, '', progressReport(current));
    }
  }

  // `eventName` 'timeupdate' (with the new position), 'pause' or 'unpause'.
  function progress(eventName, positionMs) {
    if (!current) {
      return;
    }
    // Until its file begins, the position heard is the file before's: this one starts where it
    // was asked to.
    if (positionMs !== undefined && !current.opening) {
      current.positionMs = Math.max(0, positionMs);
    }
    if (eventName === 'pause' || eventName === 'unpause') {
      current.paused = eventName === 'pause';
    }
    if (current.local || !current.started) {
      return;
    }
    var now = Date.now();
    if (!util.progressReportDue(current.last, now, current.positionMs, eventName)) {
      return;
    }
    current.last = eventName === 'timeupdate' ? { atMs: now, positionMs: current.positionMs } : null;
    send(current.info, 'Progress', progressReport(current, eventName));
  }

  // The application closes. The native side reports what its player plays as stopped, with the
  // player's own position, and does so also when this page can no longer speak; so the page sends
  // nothing more of a server's playback, which would follow that stop. A downloaded one is kept
  // offline here, at once, as the native side does not report it.
  // Stops their servers have not taken yet become offline actions too, which the next sync posts,
  // those on their way as well: the close does not wait for their answers.
  function handOver() {
    var playback = current;
    current = null;
    if (playback && playback.started && playback.local) {
      keepOffline(playback);
    }
    clearTimeout(retryTimer);
    retryTimer = null;
    pendingStops.splice(0).forEach(function (stop) {
      stop.handedOver = true;
      keepOffline(stop);
      stop.taken(null);
    });
    storePendingStops();
  }

  window.AppHost.on('appClose', handOver);
  restorePendingStops();

  return { begin: begin, opening: opening, started: started, progress: progress, ended: ended, end: end,
    pendingStops: function () { return pendingStops.length; } };
});
