// Playback the page reports to the server itself: what it plays as video in the native player (the
// native side reports audio alone) and, the same way, what a player of the page's own would play:
// a start when the media has loaded, progress (throttled as the native client throttles it) and a
// stop with the position last heard. A downloaded item is reported as an offline action instead,
// which the offline database keeps until the next sync posts it to the item's server. When the
// application closes, the native side reports a server's playback (see `handOver`).
define('reports', ['util', 'api', 'session'], function (util, api, session) {
  'use strict';

  var post = window.NativeBridge.post;
  // Offline actions date themselves in seconds since 2001-01-01, as the native store does.
  var kUnixSecondsAt2001 = 978307200;
  var current = null;
  // Per server, the last report on its way to it.
  var lastSent = {};

  // A server takes its reports one after another, each once it has answered the one before: sent
  // side by side to a slow server, a progress could come before the start it follows, and a stop
  // before the progress it ends.
  function send(info, kind, report) {
    var server = info.Id || '';
    var sent = (lastSent[server] || Promise.resolve()).then(function () {
      return api.reportPlayback(info, kind, report).catch(function () { return null; });
    });
    lastSent[server] = sent;
    return sent;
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

  function keepOffline(playback) {
    var serverId = playback.item.ServerId || '';
    var info = session.server(serverId);
    var action = {
      Date: Date.now() / 1000 - kUnixSecondsAt2001,
      ItemId: playback.item.Id,
      ServerId: serverId,
      PositionTicks: util.msToTicks(playback.positionMs),
      Type: 0
    };
    if (info && info.UserId) {
      action.UserId = info.UserId;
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
    return send(playback.info, 'Stopped', {
      ItemId: playback.item.Id,
      MediaSourceId: playback.sourceId,
      PlaySessionId: playback.playSessionId,
      PositionTicks: util.msToTicks(playback.positionMs)
    }).then(function () { return playback.item; });
  }

  // Follows a new playback (ending the one before): {info, item, sourceId, playSessionId, local,
  // positionMs}. A server's item without a play session is not reported.
  function begin(what) {
    end();
    if (!what.item || (!what.local && !(what.info && what.playSessionId))) {
      return;
    }
    current = {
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
    if (positionMs !== undefined) {
      current.positionMs = positionMs;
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
  function handOver() {
    var playback = current;
    current = null;
    if (playback && playback.started && playback.local) {
      keepOffline(playback);
    }
  }

  window.AppHost.on('appClose', handOver);

  return { begin: begin, opening: opening, started: started, progress: progress, ended: ended, end: end };
});
