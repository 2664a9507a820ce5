// Native playback from the page: the "playVideo" and "playAudio" requests, the controls over the
// video and the small audio bar, all driven by the events the native player sends to the page's
// player objects, and the keyboard. Commands go as "sendMpvCommand" and the queue messages.
define('player', ['dom', 'util', 'api', 'session', 'router', 'views/settings', 'reports', 'tiles'],
function (dom, util, api, session, router, settings, reports, tiles) {
  'use strict';

  var el = dom.el;
  var post = window.NativeBridge.post;
  var kStartTimeoutMs = 30000;
  // The engine's short waits for data while it plays pass unsaid.
  var kWaitingShownAfterMs = 2000;
  // How far before its length a video may end and still have ended, at the least.
  var kEndSlackMs = 2000;

  var state = {
    mode: null, positionMs: 0, durationMs: 0, paused: false, speed: 1, subtitleDelayMs: 0,
    playlist: [], playlistIndex: 0, item: null, source: null, startTimer: null, seeking: false, request: 0,
    subtitleClearance: null, ownStops: 0, fullscreen: false, starting: false, fileStarted: false, fileLoaded: false,
    openedMenu: null, info: null, local: false, waiting: false, waitingTimer: null
  };
  var ui = {};

  function say(text) {
    var toast = document.getElementById('toast');
    toast.textContent = text;
    toast.hidden = false;
    clearTimeout(say.timer);
    say.timer = setTimeout(function () { toast.hidden = true; }, 5000);
  }

  function command(name, arg) {
    var body = { command: name };
    if (arg !== undefined) {
      body.arg = arg;
    }
    return post('sendMpvCommand', body);
  }

  function waitForStart(what) {
    clearTimeout(state.startTimer);
    state.startTimer = setTimeout(function () {
      say(what + ' did not start.');
      dropPendingRequest();
      close();
    }, kStartTimeoutMs);
  }

  // A play request shows the player at once and then opens its play sessions on the server. A
  // newer request or a stop in the meantime supersedes it: only what was asked for last starts,
  // and a stop is never undone by an answer that comes after it.
  function beginRequest(mode, what) {
    state.request += 1;
    hideNextEpisode();
    open(mode);
    showStarting(true);
    waitForStart(what);
    return state.request;
  }

  // From the request until the engine has the file (a video: until its first picture), the player
  // says that it is on its way over a black picture; a slow server may take many seconds, which
  // would otherwise pass over an empty picture or the last one of the video before.
  function showStarting(starting) {
    state.starting = starting;
    ui.starting.hidden = !starting;
    ui.audio.classList.toggle('starting', starting);
    ui.video.classList.toggle('starting', starting);
    if (!starting && state.mode === 'video') {
      wakeControls();
    }
  }

  // A server that stops sending while a video plays leaves the engine waiting for data: after a
  // moment the player says so, over the picture it stands at, until playback goes on.
  function showWaiting(waiting) {
    clearTimeout(state.waitingTimer);
    state.waitingTimer = null;
    if (waiting && state.mode === 'video') {
      state.waitingTimer = setTimeout(function () {
        state.waiting = true;
        ui.waiting.hidden = false;
        wakeControls();
      }, kWaitingShownAfterMs);
    } else if (state.waiting) {
      state.waiting = false;
      ui.waiting.hidden = true;
      if (state.mode === 'video') {
        wakeControls();
      }
    }
  }

  function isCurrentRequest(request) {
    return request === state.request;
  }

  function dropPendingRequest() {
    state.request += 1;
  }

  // What a server plays `item` from and the play session it opens for it ({source,
  // playSessionId}). Without an answer the item still plays, from its own first source, unreported.
  function openPlayback(info, item, startPosMs) {
    var own = { source: (item.MediaSources || [])[0] || null, playSessionId: null };
    return api.playbackInfo(info, item, startPosMs).then(function (reply) {
      var sources = (reply && reply.MediaSources) || [];
      return {
        source: sources[0] || own.source,
        playSessionId: reply && typeof reply.PlaySessionId === 'string' ? reply.PlaySessionId : null
      };
    }, function () { return own; });
  }

  // The body of "playVideo" for an item of a server, or a downloaded one (`local` with its path
  // relative to the downloads folder); `opened` is what `openPlayback` answered for a server's.
  function videoBody(info, item, choices, local, opened) {
    var source = (opened && opened.source) || (item.MediaSources || [])[0] || null;
    return {
      path: local ? local.path : api.streamUrl(info, item, source, opened && opened.playSessionId),
      isLocal: !!local,
      itemId: item.Id,
      itemJson: JSON.stringify(item),
      mediaSourceJson: source ? JSON.stringify(source) : '',
      isTranscoding: false,
      startPosMs: Math.max(0, Math.round(choices.startPosMs || 0)),
      videoStreamIndex: (util.streamsOfType(source, 'Video')[0] || { Index: -1 }).Index,
      audioStreamIndex: chosenStream(choices.audioStreamIndex),
      subtitleStreamIndex: chosenStream(choices.subtitleStreamIndex),
      posterUrl: (info && api.imageUrl(info, item, 720)) || ''
    };
  }

  function chosenStream(index) {
    return index === undefined ? -1 : index;
  }

  // Plays a video; the page reports it to the server itself (the native side reports audio only).
  function playVideo(info, item, choices, local) {
    choices = choices || {};
    var request = beginRequest('video', 'The video');
    ui.title.textContent = item.Name || '';
    state.item = item;
    state.info = info;
    state.local = !!local;
    state.source = (item.MediaSources || [])[0] || null;
    // Where it is asked to start, until the engine tells: Previous pressed before the first
    // position must not take a resumed episode for one just begun.
    state.positionMs = Math.max(0, Number(choices.startPosMs) || 0);
    fillTrackChoices(chosenStream(choices.audioStreamIndex), chosenStream(choices.subtitleStreamIndex));
    showWhetherNextPlays(info, item, local, request);
    if (local || !info) {
      startVideo(info, item, choices, local, null);
      return;
    }
    openPlayback(info, item, choices.startPosMs).then(function (opened) {
      if (isCurrentRequest(request)) {
        startVideo(info, item, choices, local, opened);
      }
    });
  }

  function startVideo(info, item, choices, local, opened) {
    var body = videoBody(info, item, choices, local, opened);
    state.item = item;
    state.source = (opened && opened.source) || (item.MediaSources || [])[0] || null;
    reports.begin({ info: info, item: item, sourceId: state.source ? state.source.Id : item.Id,
      playSessionId: opened && opened.playSessionId, local: !!local, positionMs: body.startPosMs });
    if (!post('playVideo', body)) {
      reports.end();
      say('Native playback is not available in this build.');
      close();
      return null;
    }
    fillTrackChoices(body.audioStreamIndex, body.subtitleStreamIndex);
    // Told again now that the engine it is for is on its way: one sent while the play session
    // opened may have come before there was any.
    state.subtitleClearance = null;
    keepSubtitlesClear();
    return body;
  }

  // One entry of the native play queue ("MediaItem" JSON). The native side reports each entry under
  // the play session in its address; a downloaded one ("local:" before its id) as an offline action.
  function queueEntry(info, item, local, opened) {
    var source = (opened && opened.source) || (item.MediaSources || [])[0];
    return {
      Path: local ? local.path : api.streamUrl(info, item, source, opened && opened.playSessionId),
      Title: item.Name || '',
      Album: item.Album || '',
      Artist: item.AlbumArtist || (item.Artists || []).join(', '),
      CoverUrl: (info && api.imageUrl(info, item, 480)) || '',
      ItemId: local ? 'local:' + item.Id : item.Id,
      ServerId: item.ServerId || (info ? info.Id : ''),
      PlaylistItemId: 'playlistItem' + (++queueEntry.counter),
      ItemJson: JSON.stringify(item)
    };
  }
  queueEntry.counter = 0;

  // The play session of the track that starts, when it is a server's; the other tracks get theirs
  // from the native player as each comes to play, so a long album starts as soon as a single track
  // and opens no session for what never plays. Answers one entry (or null) per track.
  function openPlaybacks(info, tracks, locals, startIndex, startPosMs) {
    var start = locals || !info || !tracks[startIndex] ? Promise.resolve(null) :
      openPlayback(info, tracks[startIndex], startPosMs);
    return start.then(function (opened) {
      return tracks.map(function (track, index) { return index === startIndex ? opened : null; });
    });
  }

  // Plays `tracks` from `startIndex`; `locals` (optional) gives each track's downloaded path.
  function playAudio(info, tracks, startIndex, locals, startPosMs) {
    var request = beginRequest('audio', 'The music');
    var start = tracks[startIndex] || tracks[0] || {};
    ui.audioTitle.textContent = start.Name || '';
    ui.audioArtist.textContent = start.AlbumArtist || (start.Artists || []).join(', ');
    ui.audioCover.textContent = '';
    openPlaybacks(info, tracks, locals, startIndex, startPosMs).then(function (opened) {
      if (isCurrentRequest(request)) {
        startAudio(info, tracks, startIndex, locals, startPosMs, opened);
      }
    });
  }

  function startAudio(info, tracks, startIndex, locals, startPosMs, opened) {
    var entries = tracks.map(function (track, index) {
      return queueEntry(info, track, locals && locals[index], opened[index]);
    });
    var start = tracks[startIndex] || tracks[0];
    var startSource = (opened[startIndex] && opened[startIndex].source) ||
      (start && start.MediaSources && start.MediaSources[0]);
    var body = {
      items: JSON.stringify(entries),
      isLocal: !!locals,
      mediaSourceJson: startSource ? JSON.stringify(startSource) : '',
      startIndex: startIndex,
      startPosMs: Math.max(0, Math.round(startPosMs || 0))
    };
    reports.end();
    if (!post('playAudio', body)) {
      say('Native playback is not available in this build.');
      close();
      return null;
    }
    state.playlist = entries;
    state.playlistIndex = startIndex;
    state.item = start;
    showCurrentEntry();
    return body;
  }

  function queueTracks(info, tracks, next) {
    openPlaybacks(info, tracks, null, -1, 0).then(function (opened) {
      var entries = tracks.map(function (track, index) { return queueEntry(info, track, null, opened[index]); });
      post('queueItems', { items: JSON.stringify(entries), next: !!next });
    });
  }

  // The episode beside `episode` in its series, `step` 1 after it and -1 before it: the next or
  // previous of its season, else the first of the season after it or the last of the season
  // before; null at either end of the series or for what cannot be read.
  function episodeBeside(info, episode, step) {
    var order = { SortBy: 'ParentIndexNumber,IndexNumber,SortName' };
    var children = function (parentId) {
      var query = { ParentId: parentId };
      Object.keys(order).forEach(function (key) { query[key] = order[key]; });
      return api.items(info, query).then(function (reply) { return (reply && reply.Items) || []; });
    };
    // The children of `list` from `id` on in the direction of `step`, the nearest first.
    var beside = function (list, id, keep) {
      var ids = list.map(function (child) { return child.Id; });
      var at = ids.indexOf(id);
      if (at < 0) {
        return [];
      }
      return (step > 0 ? list.slice(at + 1) : list.slice(0, at).reverse()).filter(keep);
    };
    var seasonId = episode.SeasonId || episode.ParentId;
    if (!info || !seasonId) {
      return Promise.resolve(null);
    }
    var isEpisode = function (child) { return child.MediaType === 'Video'; };
    return children(seasonId).then(function (episodes) {
      var found = beside(episodes, episode.Id, isEpisode)[0];
      if (found || !episode.SeriesId) {
        return found || null;
      }
      return children(episode.SeriesId).then(function (seasons) {
        var season = beside(seasons, seasonId, function (child) { return child.Type === 'Season'; })[0];
        return season ? children(season.Id).then(function (list) {
          var inSeason = list.filter(isEpisode);
          return (step > 0 ? inSeason[0] : inSeason[inSeason.length - 1]) || null;
        }) : null;
      });
    }).catch(function () { return null; });
  }

  function episodeAfter(info, episode) {
    return episodeBeside(info, episode, 1);
  }

  function episodeName(episode) {
    return (episode.ParentIndexNumber ? 'S' + episode.ParentIndexNumber + ':' : '') +
      (episode.IndexNumber ? 'E' + episode.IndexNumber + ' ' : '') + (episode.Name || '');
  }

  // Plays the episode after the one the player holds (its Next control, and the offer at its end).
  function playEpisode(info, episode) {
    return api.item(info, episode.Id).then(function (full) {
      playVideo(info, full, {});
    }, function (error) { say(error.message); });
  }

  function playNextEpisode() {
    var info = state.info;
    var request = state.request;
    episodeAfter(info, state.item).then(function (next) {
      if (!isCurrentRequest(request) || state.mode !== 'video') {
        return;
      }
      if (next) {
        playEpisode(info, next);
      } else {
        say('This is the last episode.');
      }
    });
  }

  // An episode played from its server: what follows it in its series can be played next.
  function isServersEpisode(item, info, local) {
    return !!(item && item.Type === 'Episode' && info && info.AccessToken && !local);
  }

  // A video is alone in the native queue, whose next would only unpause it: only an episode has
  // one to play.
  function nextControl() {
    if (state.mode !== 'video') {
      command('nextTrack');
    } else if (isServersEpisode(state.item, state.info, state.local)) {
      playNextEpisode();
    }
  }

  // Previous this soon into a video plays the episode before it; later, or where there is none
  // (a film, the first episode), it starts the video again, as players do.
  var kPreviousEpisodeWithinMs = 3000;

  function previousControl() {
    if (state.mode !== 'video') {
      command('prevTrack');
    } else if (state.positionMs < kPreviousEpisodeWithinMs && isServersEpisode(state.item, state.info, state.local)) {
      playPreviousEpisode();
    } else {
      command('setPosition', 0);
    }
  }

  function playPreviousEpisode() {
    var info = state.info;
    var request = state.request;
    episodeBeside(info, state.item, -1).then(function (previous) {
      if (!isCurrentRequest(request) || state.mode !== 'video') {
        return;
      }
      if (previous) {
        playEpisode(info, previous);
      } else {
        command('setPosition', 0);
      }
    });
  }

  // Whether Next has an episode to play on this video: its control, and the desktop's, say when it
  // has none (a film, a downloaded video, the last episode).
  function showWhetherNextPlays(info, item, local, request) {
    ui.next.disabled = !isServersEpisode(item, info, local);
    if (ui.next.disabled) {
      return;
    }
    episodeAfter(info, item).then(function (next) {
      if (!isCurrentRequest(request)) {
        return;
      }
      ui.next.disabled = !next;
      post('setVideoHasNext', { itemId: item.Id, hasNext: !!next });
    });
  }

  // The desktop's next and previous while a video plays are the player's own Next and Previous:
  // the native player knows no series.
  function onRemoteEvent(name) {
    if (state.mode !== 'video') {
      return;
    }
    if (name === 'nextTrack') {
      nextControl();
    } else if (name === 'previousTrack') {
      previousControl();
    }
  }

  // An episode that played to its end offers the one after it, until another playback starts or
  // the offer is closed.
  function offerNextEpisode(info, episode) {
    var request = state.request;
    episodeAfter(info, episode).then(function (next) {
      if (!next || state.mode || request !== state.request) {
        return;
      }
      ui.nextEpisodeName.textContent = episodeName(next);
      ui.nextEpisodePlay.onclick = function () { hideNextEpisode(); playEpisode(info, next); };
      ui.nextEpisode.hidden = false;
      var active = document.activeElement;
      if (!active || active === document.body || document.getElementById('topBar').contains(active)) {
        ui.nextEpisodePlay.focus({ preventScroll: true });
      }
    });
  }

  function hideNextEpisode() {
    if (ui.nextEpisode) {
      ui.nextEpisode.hidden = true;
    }
  }

  function open(mode) {
    state.mode = mode;
    state.fileStarted = false;
    state.fileLoaded = false;
    state.positionMs = 0;
    state.durationMs = 0;
    state.paused = false;
    document.body.classList.toggle('video-playing', mode === 'video');
    document.body.classList.toggle('audio-playing', mode === 'audio');
    ui.video.hidden = mode !== 'video';
    ui.audio.hidden = mode !== 'audio';
    showSkipLengths();
    showTime();
    if (mode === 'video') {
      ui.playPause.focus();
      wakeControls();
    }
  }

  function close() {
    clearTimeout(state.startTimer);
    hideTip();
    if (state.mode === 'video' && state.fullscreen) {
      setFullscreen(false);
    }
    state.mode = null;
    state.openedMenu = null;
    showStarting(false);
    showWaiting(false);
    // A new player starts with the engine's own placement.
    state.subtitleClearance = null;
    document.body.classList.remove('video-playing', 'audio-playing');
    // The focus leaves the hidden player, so that the view drawn again after the stop gives it to
    // its main action, as when it first showed.
    if (ui.video.contains(document.activeElement) || ui.audio.contains(document.activeElement)) {
      document.activeElement.blur();
    }
    ui.video.hidden = true;
    ui.audio.hidden = true;
  }

  function stop() {
    // The native player tells every stop, this one too: its word on this one is no news.
    state.ownStops += 1;
    end(function () { command('stop', false); });
  }

  // Ends the player as its Stop does; `stopEngine` runs after the video's stop is reported.
  function end(stopEngine) {
    dropPendingRequest();
    if (state.mode === 'video') {
      showWhatTheStopChanged(reports.end());
    }
    if (stopEngine) {
      stopEngine();
    }
    close();
  }

  // A stop that came from elsewhere (the desktop's controls, the watch) ends the page's player too.
  function stoppedElsewhere() {
    if (state.ownStops > 0) {
      state.ownStops -= 1;
      return;
    }
    end(null);
  }

  // Once the server has taken a video's stop, the details of that item, or of its season or series,
  // when they are what the player uncovers, show it again with what the server now holds (where to
  // resume, played, the episode to play next).
  function showWhatTheStopChanged(reported) {
    reported.then(function (item) {
      var route = router.current();
      var shown = route.name === 'item' ? route.args[0] : null;
      if (item && !state.mode && shown && [item.Id, item.SeasonId, item.SeriesId].indexOf(shown) >= 0) {
        router.refresh();
      }
    });
  }

  // The window's fullscreen, which the native side sets and reports: the player asks, and the
  // control shows what the window is, however it came to be so.
  function setFullscreen(on) {
    post('setPlayerFullscreen', { fullscreen: !!on });
  }

  function toggleFullscreen() {
    setFullscreen(!state.fullscreen);
  }

  function showFullscreen() {
    var tip = state.fullscreen ? 'Leave fullscreen (F)' : 'Fullscreen (F)';
    ui.fullscreen.textContent = state.fullscreen ? '\u2921' : '\u2922';
    ui.fullscreen.dataset.tip = tip;
    ui.fullscreen.setAttribute('aria-label', tip.replace(/ \(.*\)$/, ''));
    ui.fullscreen.setAttribute('aria-pressed', String(state.fullscreen));
  }

  function onNativeEvent(name) {
    if (name === 'fullscreen' || name === 'windowed') {
      state.fullscreen = name === 'fullscreen';
      showFullscreen();
    }
  }

  // A double click on the picture (not on a control or a bar) toggles fullscreen.
  function onDoubleClick(event) {
    if (state.mode !== 'video' || ui.videoBottom.contains(event.target) || ui.videoTop.contains(event.target)) {
      return;
    }
    event.preventDefault();
    toggleFullscreen();
  }

  // The skip lengths chosen in Settings, in ms.
  function skipLengths() {
    var values = settings.read();
    return { back: Number(values.skipBackLength) || 0, forward: Number(values.skipForwardLength) || 0 };
  }

  function skip(direction) {
    var lengths = skipLengths();
    command('seekRelative', direction < 0 ? -lengths.back : lengths.forward);
  }

  function showSkipLengths() {
    var lengths = skipLengths();
    var back = String(Math.round(lengths.back / 1000));
    var forward = String(Math.round(lengths.forward / 1000));
    ui.skipBack.textContent = '\u21ba ' + back;
    ui.skipBack.dataset.tip = 'Back ' + back + ' s (\u2190)';
    ui.skipBack.setAttribute('aria-label', 'Back ' + back + ' s');
    ui.skipForward.textContent = forward + ' \u21bb';
    ui.skipForward.dataset.tip = 'Forward ' + forward + ' s (\u2192)';
    ui.skipForward.setAttribute('aria-label', 'Forward ' + forward + ' s');
  }

  function showTime() {
    var bars = [ui.seek, ui.audioSeek];
    bars.forEach(function (bar) {
      bar.max = String(Math.max(1, state.durationMs));
      if (!state.seeking) {
        bar.value = String(Math.min(state.positionMs, state.durationMs || state.positionMs));
      }
    });
    var text = util.formatTime(state.positionMs) + ' / ' + util.formatTime(state.durationMs);
    showText(ui.time, text);
    showText(ui.audioTime, text);
    var label = state.paused ? 'Play' : 'Pause';
    [ui.playPause, ui.audioPlayPause].forEach(function (button) {
      showText(button, state.paused ? '\u25b6' : '\u275a\u275a');
      button.dataset.tip = label;
      button.setAttribute('aria-label', label);
    });
  }

  // Changes what `node` reads in the text it holds, and only when it changes: the position comes
  // several times a second, and a control whose text were replaced between the press and the
  // release of a click would never hear that click.
  function showText(node, text) {
    var only = node.firstChild;
    if (only && only === node.lastChild && only.nodeType === Node.TEXT_NODE) {
      if (only.data !== text) {
        only.data = text;
      }
    } else {
      node.textContent = text;
    }
  }

  function showCurrentEntry() {
    var entry = state.playlist[state.playlistIndex];
    if (!entry) {
      return;
    }
    ui.audioTitle.textContent = entry.Title || '';
    ui.audioArtist.textContent = entry.Artist || '';
    var cover = ui.audioCover;
    cover.textContent = '';
    if (entry.CoverUrl) {
      cover.appendChild(tiles.image(entry.CoverUrl));
    }
    Array.prototype.forEach.call(ui.queue.children, function (row, index) {
      row.classList.toggle('current', index === state.playlistIndex);
    });
  }

  function showQueue() {
    dom.clear(ui.queue);
    state.playlist.forEach(function (entry, index) {
      ui.queue.appendChild(el('li', { className: index === state.playlistIndex ? 'current' : '' }, [
        el('button', { type: 'button', className: 'link', text: entry.Title || '',
          onclick: function () { command('playAtIndex', index); } }),
        el('button', { type: 'button', className: 'small', text: '\u2191', 'aria-label': 'Move up', 'data-tip': 'Move up', disabled: index === 0,
          onclick: function () { post('movePlaylistItem', { oldIndex: index, newIndex: index - 1 }); } }),
        el('button', { type: 'button', className: 'small', text: '\u2715', 'aria-label': 'Remove', 'data-tip': 'Remove',
          onclick: function () { post('removeFromPlaylist', { index: index }); } })
      ]));
    });
  }

  // What the video player object hears goes into the page's own playback reports.
  function reportVideoEvent(detail) {
    if (!detail) {
      return;
    }
    if (detail.event === 'start-file') {
      reports.opening();
    } else if (detail.event === 'file-loaded') {
      reports.opening();
      reports.started();
    } else if (detail.event === 'ended' || detail.event === 'error') {
      showWhatTheStopChanged(reports.ended());
    } else if (detail.event === 'shutdown') {
      showWhatTheStopChanged(reports.end());
    } else if (detail.property === 'time-pos') {
      reports.progress('timeupdate', Number(detail.value) || 0);
    } else if (detail.property === 'pause') {
      reports.progress(detail.value ? 'pause' : 'unpause');
    }
  }

  // The native audio player can start again without the page: the desktop's play after its stop
  // plays the track that was playing, in its queue. Its bar shows again, unless the page's own
  // stop is still on its way (a file started before it is no new playback).
  function showAudioPlayingAgain(detail) {
    if (detail && detail.event === 'start-file' && !state.mode && state.ownStops === 0) {
      open('audio');
      showCurrentEntry();
    }
  }

  // A server's stream cut off (the server went away or stopped sending) ends in the engine as any
  // file does, once it has played what it got: well before the video's length.
  function endedEarly() {
    if (state.local || !state.info) {
      return false;
    }
    var length = state.durationMs > 0 ? state.durationMs : util.ticksToMs(state.item && state.item.RunTimeTicks);
    return length > 0 && state.positionMs < length - Math.max(kEndSlackMs, length * 0.02);
  }

  // Events of the native player, for either page player object.
  function onPlayerEvent(detail) {
    if (!detail) {
      return;
    }
    if (detail.event) {
      switch (detail.event) {
      case 'file-loaded':
        clearTimeout(state.startTimer);
        state.fileLoaded = true;
        if (state.mode !== 'video') {
          showStarting(false);
        }
        break;
      case 'playback-restart':
        // The first picture of this player's file (one of the file before comes before its load).
        if (state.fileLoaded) {
          showStarting(false);
        }
        break;
      case 'error':
        // A video that cannot open would leave a still, empty picture: the player gives way to
        // the reason. An audio queue goes on with its next entry.
        clearTimeout(state.startTimer);
        showStarting(false);
        say(typeof detail.reason === 'string' && detail.reason ? detail.reason : 'This could not be played.');
        if (state.mode === 'video') {
          dropPendingRequest();
          close();
        }
        break;
      case 'shutdown':
        close();
        break;
      case 'stopped':
        stoppedElsewhere();
        break;
      case 'start-file':
        state.fileStarted = true;
        break;
      case 'ended':
        // The engine tells a stop's end after the stop itself: an end heard before the file of
        // this player started is the file before's, however soon this one was asked for.
        if (state.mode === 'video' && state.fileStarted) {
          var cutOff = endedEarly();
          close();
          if (cutOff) {
            say('The server stopped sending this video.');
          } else if (isServersEpisode(state.item, state.info, state.local)) {
            offerNextEpisode(state.info, state.item);
          }
        }
        break;
      }
      return;
    }
    if (detail.playlist) {
      state.playlist = detail.playlist.map(function (text) {
        try { return JSON.parse(text); } catch (error) { return {}; }
      }).map(function (item) {
        var info = item.ServerId ? session.server(item.ServerId) : null;
        return { Title: item.Name || '', Artist: item.AlbumArtist || (item.Artists || []).join(', '), ItemId: item.Id,
          CoverUrl: (info && item.Id && api.imageUrl(info, item, 480)) || '' };
      });
      showQueue();
      showCurrentEntry();
      return;
    }
    switch (detail.property) {
    case 'time-pos': state.positionMs = Number(detail.value) || 0; break;
    case 'duration': state.durationMs = Number(detail.value) || 0; break;
    case 'pause': state.paused = !!detail.value; break;
    case 'paused-for-cache': showWaiting(!!detail.value); return;
    case 'speed': state.speed = Number(detail.value) || 1; ui.speed.value = String(state.speed); break;
    case 'sub-delay':
      state.subtitleDelayMs = Number(detail.value) || 0;
      showText(ui.subtitleDelay, (state.subtitleDelayMs / 1000).toFixed(1) + ' s');
      break;
    case 'playlist-pos':
      state.playlistIndex = Number(detail.value) || 0;
      showCurrentEntry();
      break;
    default:
      return;
    }
    showTime();
  }

  // The menus start at the tracks the player was asked for; a choice the source lacks shows its
  // first entry, as the player then keeps the file's own track.
  function fillTrackChoices(audioStreamIndex, subtitleStreamIndex) {
    var fill = function (select, streams, allowNone, chosen) {
      dom.clear(select);
      if (allowNone) {
        select.appendChild(el('option', { value: '-1', text: 'Subtitles off' }));
      }
      streams.forEach(function (stream) {
        select.appendChild(el('option', { value: String(stream.Index),
          text: stream.DisplayTitle || stream.Language || ('Track ' + stream.Index) }));
      });
      select.value = String(chosen);
      if (select.selectedIndex < 0) {
        select.selectedIndex = 0;
      }
      select.hidden = !streams.length;
    };
    fill(ui.audioTrack, util.streamsOfType(state.source, 'Audio'), false, audioStreamIndex);
    fill(ui.subtitleTrack, util.streamsOfType(state.source, 'Subtitle'), true, subtitleStreamIndex);
  }

  function seekBar(id) {
    var bar = el('input', { type: 'range', id: id, className: 'seek', min: '0', max: '1', value: '0', step: 'any',
      'aria-label': 'Position' });
    bar.addEventListener('input', function () { state.seeking = true; });
    bar.addEventListener('change', function () {
      state.seeking = false;
      state.positionMs = Number(bar.value);
      command('setPosition', Number(bar.value));
      showTime();
    });
    return bar;
  }

  // Its symbol is no name: the tip, without its key, names it.
  function controlButton(text, tip, onclick, id) {
    return el('button', { type: 'button', className: 'control', text: text, 'data-tip': tip, onclick: onclick, id: id,
      'aria-label': tip.replace(/ \(.*\)$/, '') });
  }

  // A control's tip shows a moment after the pointer or the focus comes to it, beside the bar that
  // holds it (above the bottom bar, below the top one), so that it covers neither the control nor
  // its neighbours; a browser's tooltip would sit on whatever lies under the pointer.
  var kTipDelayMs = 500;
  var tipTimer = null;

  function tipRegion(control) {
    var region = control.closest('.queue-panel, .video-top, .video-bottom, .audio-bar');
    if (!region) {
      return null;
    }
    var box = region.getBoundingClientRect();
    var area = { top: box.top, bottom: box.bottom, below: region.classList.contains('video-top') };
    // The open queue sits above the audio bar: a tip of the bar goes above both.
    var panel = region.classList.contains('audio-bar') && !ui.queuePanel.hidden ? ui.queuePanel : null;
    if (panel) {
      area.top = Math.min(area.top, panel.getBoundingClientRect().top);
    }
    return area;
  }

  function showTip(control) {
    var area = tipRegion(control);
    if (!area || !control.isConnected || !control.dataset.tip) {
      return;
    }
    ui.tip.textContent = control.dataset.tip;
    ui.tip.hidden = false;
    var gap = 6;
    var anchor = control.getBoundingClientRect();
    var width = ui.tip.offsetWidth;
    var left = Math.max(gap, Math.min(window.innerWidth - width - gap, anchor.left + anchor.width / 2 - width / 2));
    ui.tip.style.left = left + 'px';
    ui.tip.style.top = (area.below ? area.bottom + gap : area.top - gap - ui.tip.offsetHeight) + 'px';
    control.setAttribute('aria-describedby', ui.tip.id);
  }

  function hideTip() {
    clearTimeout(tipTimer);
    ui.tip.hidden = true;
    Array.prototype.forEach.call(document.querySelectorAll('[aria-describedby="' + ui.tip.id + '"]'), function (node) {
      node.removeAttribute('aria-describedby');
    });
  }

  function watchTips() {
    var tipped = function (event) {
      var target = event.target && event.target.closest ? event.target.closest('[data-tip]') : null;
      return target && (ui.video.contains(target) || ui.audio.contains(target)) ? target : null;
    };
    var arm = function (event) {
      var control = tipped(event);
      // The focus shows a tip when the keyboard moved it, not when the page did.
      if (!control || event.type === 'focusin' && !control.matches(':focus-visible')) {
        return;
      }
      hideTip();
      tipTimer = setTimeout(function () { showTip(control); }, kTipDelayMs);
    };
    var disarm = function (event) {
      var control = tipped(event);
      if (control && !(event.relatedTarget && control.contains(event.relatedTarget))) {
        hideTip();
      }
    };
    document.addEventListener('mouseover', arm);
    document.addEventListener('focusin', arm);
    document.addEventListener('mouseout', disarm);
    document.addEventListener('focusout', disarm);
    document.addEventListener('mousedown', hideTip, true);
    document.addEventListener('keydown', hideTip, true);
  }

  function build() {
    ui.title = el('div', { className: 'video-title' });
    ui.seek = seekBar('videoSeek');
    ui.time = el('span', { className: 'time', id: 'videoTime' });
    ui.playPause = controlButton('\u275a\u275a', 'Pause', function () { command('playPause'); }, 'videoPlayPause');
    ui.skipBack = controlButton('', '', function () { skip(-1); }, 'videoSkipBack');
    ui.skipForward = controlButton('', '', function () { skip(1); }, 'videoSkipForward');
    ui.audioTrack = el('select', { id: 'videoAudioTrack', 'data-tip': 'Audio track', 'aria-label': 'Audio track',
      onchange: function () { command('setAudioStreamIndex', Number(ui.audioTrack.value)); } });
    ui.subtitleTrack = el('select', { id: 'videoSubtitleTrack', 'data-tip': 'Subtitles', 'aria-label': 'Subtitles',
      onchange: function () { command('setSubtitleStreamIndex', Number(ui.subtitleTrack.value)); } });
    ui.speed = el('select', { id: 'videoSpeed', 'data-tip': 'Speed', 'aria-label': 'Speed',
      onchange: function () { command('setPlaybackRate', Number(ui.speed.value)); } },
      ['0.5', '0.75', '1', '1.25', '1.5', '2'].map(function (value) {
        return el('option', { value: value, text: value + '\u00d7' });
      }));
    ui.speed.value = '1';
    ui.aspect = el('select', { id: 'videoAspect', 'data-tip': 'Aspect', 'aria-label': 'Aspect',
      onchange: function () { command('setAspectRatio', ui.aspect.value); } }, [
      el('option', { value: 'auto', text: 'Original' }), el('option', { value: 'cover', text: 'Zoom' }),
      el('option', { value: 'fill', text: 'Stretch' })]);
    [ui.audioTrack, ui.subtitleTrack, ui.speed, ui.aspect].forEach(function (menu) {
      menu.addEventListener('change', giveKeysBack);
      menu.addEventListener('mousedown', function () { state.openedMenu = menu; });
    });
    ui.starting = el('div', { className: 'player-starting', id: 'videoStarting', role: 'status' }, [
      el('span', { className: 'player-spinner' }), el('span', { text: 'Starting\u2026' })]);
    ui.starting.hidden = true;
    ui.waiting = el('div', { className: 'player-starting', id: 'videoWaiting', role: 'status' }, [
      el('span', { className: 'player-spinner' }), el('span', { text: 'Waiting for the server\u2026' })]);
    ui.waiting.hidden = true;
    ui.subtitleDelay = el('span', { className: 'delay-value', id: 'subtitleDelay', text: '0.0 s' });
    ui.fullscreen = controlButton('\u2922', 'Fullscreen (F)', toggleFullscreen, 'videoFullscreen');
    ui.video = el('div', { id: 'videoControls', className: 'video-controls', hidden: true }, [
      ui.videoTop = el('div', { className: 'video-top' }, [
        controlButton('\u2190', 'Back (Esc)', stop, 'videoBack'), ui.title]),
      ui.starting,
      ui.waiting,
      ui.videoBottom = el('div', { className: 'video-bottom', id: 'videoBottom' }, [
        el('div', { className: 'seek-line' }, [ui.seek, ui.time]),
        el('div', { className: 'control-line' }, [
          controlButton('\u25c0\u25c0', 'Previous (P)', previousControl, 'videoPrevious'),
          ui.skipBack,
          ui.playPause,
          ui.skipForward,
          ui.next = controlButton('\u25b6\u25b6', 'Next (N)', nextControl, 'videoNext'),
          controlButton('\u25a0', 'Stop', stop, 'videoStop'),
          el('span', { className: 'spacer' }),
          ui.audioTrack, ui.subtitleTrack,
          el('span', { className: 'delay', role: 'group', 'aria-label': 'Subtitle delay' }, [
            el('span', { className: 'delay-label', text: 'Subtitle delay' }),
            controlButton('\u2212', 'Subtitles earlier', function () { command('incrementSubtitleOffset', -100); }),
            ui.subtitleDelay,
            controlButton('+', 'Subtitles later', function () { command('incrementSubtitleOffset', 100); })]),
          ui.speed, ui.aspect, ui.fullscreen
        ])
      ])
    ]);
    ui.video.hidden = true;

    ui.audioCover = el('div', { className: 'audio-cover' });
    ui.audioTitle = el('div', { className: 'audio-title', id: 'audioTitle' });
    ui.audioArtist = el('div', { className: 'audio-artist muted' });
    ui.audioSeek = seekBar('audioSeek');
    ui.audioTime = el('span', { className: 'time' });
    ui.audioPlayPause = controlButton('\u275a\u275a', 'Pause', function () { command('playPause'); }, 'audioPlayPause');
    ui.queue = el('ol', { className: 'queue', id: 'audioQueue' });
    ui.queuePanel = el('div', { className: 'queue-panel', hidden: true, 'data-closes-on-escape': '' }, [el('h3', { text: 'Queue' }), ui.queue]);
    ui.queuePanel.hidden = true;
    ui.audio = el('div', { id: 'audioBar', className: 'audio-bar', hidden: true }, [
      ui.queuePanel,
      ui.audioCover,
      el('div', { className: 'audio-text' }, [ui.audioTitle, ui.audioArtist]),
      controlButton('\u25c0\u25c0', 'Previous (P)', function () { command('prevTrack'); }),
      ui.audioPlayPause,
      controlButton('\u25b6\u25b6', 'Next (N)', function () { command('nextTrack'); }),
      el('div', { className: 'seek-line' }, [ui.audioSeek, ui.audioTime]),
      controlButton('\u2630', 'Queue', function () { ui.queuePanel.hidden = !ui.queuePanel.hidden; }),
      controlButton('\u25a0', 'Stop', stop, 'audioStop')
    ]);
    ui.audio.hidden = true;
    ui.nextEpisodeName = el('span', { className: 'next-episode-name', id: 'nextEpisodeName' });
    ui.nextEpisodePlay = el('button', { type: 'button', className: 'primary', id: 'nextEpisodePlay',
      text: 'Play next episode' });
    ui.nextEpisode = el('div', { className: 'next-episode', id: 'nextEpisode', role: 'dialog', hidden: true,
      'aria-label': 'Next episode', 'data-closes-on-escape': '' }, [
      el('span', { className: 'muted', text: 'Up next' }), ui.nextEpisodeName, ui.nextEpisodePlay,
      el('button', { type: 'button', className: 'small', text: '\u2715', 'aria-label': 'Close', id: 'nextEpisodeClose',
        onclick: hideNextEpisode })]);
    ui.nextEpisode.hidden = true;
    document.body.appendChild(ui.nextEpisode);
    ui.tip = el('div', { id: 'playerTip', className: 'player-tip', role: 'tooltip', hidden: true });
    ui.tip.hidden = true;
    document.body.appendChild(ui.video);
    document.body.appendChild(ui.audio);
    document.body.appendChild(ui.tip);
  }

  // Once a menu of the player has made its choice, the keys are the player's again, as before the
  // choice: a menu keeping the focus would open again at Space and choose again at the arrows.
  function giveKeysBack() {
    state.openedMenu = null;
    if (state.mode === 'video' && ui.video.contains(document.activeElement)) {
      ui.playPause.focus({ preventScroll: true });
    }
  }

  // The keys that open a player menu's list from the keyboard.
  function opensMenu(event) {
    return event.key === ' ' || event.key === 'Enter' || event.key === 'F4' ||
      event.altKey && (event.key === 'ArrowDown' || event.key === 'ArrowUp');
  }

  // An open list takes every key: one that reaches the page from a menu whose list was opened comes
  // after the list closed, with a choice or without one (Escape), and is the player's again.
  function keyAfterMenu(event) {
    var menu = state.openedMenu;
    if (!menu || event.target !== menu) {
      if (event.target && event.target.tagName === 'SELECT' && ui.video.contains(event.target) && opensMenu(event)) {
        state.openedMenu = event.target;
      }
      return false;
    }
    giveKeysBack();
    return true;
  }

  function onKey(event) {
    // As in a browser, F11 is the window's own key, with or without a player.
    if (event.key === 'F11' && !event.altKey && !event.ctrlKey && !event.metaKey) {
      event.preventDefault();
      toggleFullscreen();
      return;
    }
    if (!state.mode) {
      return;
    }
    var target = keyAfterMenu(event) ? ui.playPause : event.target;
    var typing = target && (target.tagName === 'INPUT' && target.type !== 'range' || target.tagName === 'TEXTAREA' ||
      target.tagName === 'SELECT');
    if (typing && event.key !== 'Escape' || event.altKey || event.ctrlKey || event.metaKey) {
      return;
    }
    var handled = true;
    switch (event.key) {
    case ' ': case 'k': command('playPause'); break;
    case 'ArrowLeft': skip(-1); break;
    case 'ArrowRight': skip(1); break;
    case 'ArrowUp': command('volumeUp'); break;
    case 'ArrowDown': command('volumeDown'); break;
    case 'Escape':
      // Fullscreen is left first; the next Escape leaves the player.
      if (state.mode !== 'video') {
        handled = false;
      } else if (state.fullscreen) {
        setFullscreen(false);
      } else {
        stop();
      }
      break;
    case 'f': if (state.mode === 'video') { toggleFullscreen(); } else { handled = false; } break;
    case 'n': nextControl(); break;
    case 'p': previousControl(); break;
    default: handled = false;
    }
    if (handled) {
      event.preventDefault();
    }
  }

  // The native player draws the subtitles in the picture under the page: while the control bar
  // shows, they rise above it, by the share of the view's height it takes, so that any window size
  // keeps them clear; hidden controls give the picture back to them.
  function keepSubtitlesClear() {
    if (state.mode !== 'video') {
      return;
    }
    var height = window.innerHeight;
    var shown = !ui.video.classList.contains('idle') && height > 0;
    var clearance = shown ? Math.max(0, Math.min(1, (height - ui.videoBottom.getBoundingClientRect().top) / height)) : 0;
    clearance = Math.round(clearance * 1000) / 1000;
    if (clearance !== state.subtitleClearance) {
      state.subtitleClearance = clearance;
      command('setSubtitleClearance', clearance);
    }
  }

  // The controls over a playing video fade after a few seconds without the mouse or a key.
  var idleTimer = null;
  function wakeControls() {
    ui.video.classList.remove('idle');
    keepSubtitlesClear();
    clearTimeout(idleTimer);
    idleTimer = setTimeout(function () {
      if (state.mode === 'video' && !state.paused && !state.starting && !state.waiting &&
          !ui.video.contains(document.activeElement &&
          document.activeElement.tagName === 'SELECT' ? document.activeElement : null)) {
        ui.video.classList.add('idle');
        hideTip();
        keepSubtitlesClear();
      }
    }, 3000);
  }

  function watchIdle() {
    ['mousemove', 'mousedown', 'keydown'].forEach(function (name) {
      document.addEventListener(name, wakeControls, true);
    });
    window.addEventListener('resize', keepSubtitlesClear);
    new ResizeObserver(keepSubtitlesClear).observe(ui.videoBottom);
  }

  // A play request from the native side (a voice request): items of a server signed in here.
  function playRequest(options) {
    var info = typeof options.serverId === 'string' ? session.server(options.serverId) : null;
    var ids = Array.isArray(options.ids) ? options.ids.filter(function (id) { return typeof id === 'string' && id; }) : [];
    if (!ids.length) {
      return;
    }
    if (!info || !info.AccessToken) {
      say('This cannot be played: its server is not signed in here.');
      return;
    }
    var startPosMs = Math.max(0, Number(options.startPositionTicks) || 0) / 10000;
    Promise.all(ids.map(function (id) { return api.item(info, id); })).then(function (items) {
      if (items[0].MediaType === 'Audio') {
        playAudio(info, items, 0, null, startPosMs);
      } else {
        playVideo(info, items[0], { startPosMs: startPosMs });
      }
    }, function (error) { say(error.message); });
  }

  function start() {
    // Makes the page's player objects that the native player's events address.
    require('playbackManager');
    build();
    watchIdle();
    watchTips();
    AppHost.on('MpvVideoPlayer', function (detail) {
      onPlayerEvent(detail);
      reportVideoEvent(detail);
    });
    AppHost.on('MpvAudioPlayer', function (detail) {
      showAudioPlayingAgain(detail);
      onPlayerEvent(detail);
    });
    AppHost.on('nativeEvent', onNativeEvent);
    AppHost.on('remoteEvent', onRemoteEvent);
    ui.video.addEventListener('dblclick', onDoubleClick);
    showFullscreen();
    AppHost.provide('play', playRequest);
    document.addEventListener('keydown', onKey);
  }

  return {
    start: start,
    playVideo: playVideo,
    playAudio: playAudio,
    queueTracks: queueTracks,
    videoBody: videoBody,
    stop: stop,
    say: say,
    state: state
  };
});
