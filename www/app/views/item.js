// An item's details: picture, facts, overview, the tracks to choose, and what can be done with it
// (play, resume, download); a series lists its seasons, a season its episodes, an album its tracks.
define('views/item', ['dom', 'util', 'api', 'session', 'router', 'tiles', 'player', 'downloads', 'navigation',
  'problem', 'views/home', 'views/downloads'],
  function (dom, util, api, session, router, tiles, player, downloads, navigation, problem, home, downloadsView) {
    'use strict';

    var el = dom.el;

    function facts(item) {
      var parts = [];
      if (item.ProductionYear) { parts.push(String(item.ProductionYear)); }
      var runTime = util.formatRunTime(item.RunTimeTicks);
      if (runTime) { parts.push(runTime); }
      if (item.OfficialRating) { parts.push(String(item.OfficialRating)); }
      if (item.AlbumArtist) { parts.push(String(item.AlbumArtist)); }
      return parts.join(' \u00b7 ');
    }

    function streamChooser(id, label, streams, selected, allowNone) {
      var select = el('select', { id: id });
      if (allowNone) {
        select.appendChild(el('option', { value: '-1', text: 'Off' }));
      }
      streams.forEach(function (stream) {
        var name = stream.DisplayTitle || [stream.Language, stream.Codec].filter(Boolean).join(' ') ||
          ('Track ' + stream.Index);
        select.appendChild(el('option', { value: String(stream.Index), text: name }));
      });
      select.value = String(selected);
      if (select.selectedIndex < 0) {
        select.selectedIndex = 0;
      }
      return el('label', { className: 'chooser' }, [el('span', { text: label }), select]);
    }

    function trackList(info, tracks) {
      var list = el('ol', { className: 'tracks', id: 'tracks' });
      tracks.forEach(function (track, index) {
        list.appendChild(el('li', { className: 'track', tabIndex: 0, dataset: { id: track.Id },
          onclick: function () { player.playAudio(info, tracks, index); },
          onkeydown: function (event) { if (event.key === 'Enter') { player.playAudio(info, tracks, index); } } }, [
          el('span', { className: 'track-number', text: track.IndexNumber ? String(track.IndexNumber) : '' }),
          el('span', { className: 'track-name', text: track.Name || '' }),
          el('span', { className: 'track-time muted', text: util.formatTime(util.ticksToMs(track.RunTimeTicks)) })
        ]));
      });
      return list;
    }

    function episodeList(info, episodes) {
      var list = el('div', { className: 'episodes', id: 'episodes' });
      episodes.forEach(function (episode) {
        list.appendChild(el('div', { className: 'episode' }, [
          tiles.tile(episode, home.open, 120),
          el('div', { className: 'episode-text' }, [
            el('h3', { text: (episode.IndexNumber ? episode.IndexNumber + '. ' : '') + (episode.Name || '') }),
            el('p', { className: 'muted', text: util.formatRunTime(episode.RunTimeTicks) }),
            el('p', { className: 'overview' }, [dom.markup(episode.Overview)]),
            dom.button('Play', function () { play(info, episode); }, 'primary')
          ])
        ]));
      });
      return list;
    }

    function play(info, item, choices) {
      if (item.MediaType === 'Audio') {
        player.playAudio(info, [item], 0);
        return;
      }
      api.item(info, item.Id).then(function (full) {
        player.playVideo(info, full, choices || {});
      }, function (error) { player.say(error.message); });
    }

    // Download, or, once the item is on this device, play or remove that copy; while it is on its way,
    // where it stands.
    function downloadActions(info, item, actions, children) {
      var slot = el('span', { className: 'download-actions', id: 'downloadActions' });
      actions.appendChild(slot);
      function offerDownload() {
        dom.clear(slot);
        var state = downloads.stateOf(info.Id, item.Id);
        var onItsWay = state && state.state !== 'failed' && state.state !== 'done';
        slot.appendChild(dom.button(onItsWay ? downloadsView.stateText(state) : 'Download', function (event) {
          var target = event.currentTarget;
          // A slow server takes seconds to make the job: the button says it waits for that.
          dom.busy(target, 'Asking the server\u2026');
          downloads.request(info, item).then(function (text) {
            dom.idle(target, text, false);
          }, function (error) {
            dom.idle(target, 'Download', true);
            player.say(error.message);
          });
        }));
        slot.lastChild.id = 'downloadButton';
        slot.lastChild.disabled = !!onItsWay;
      }
      function offerCopy(record) {
        dom.clear(slot);
        slot.appendChild(el('span', { className: 'downloaded-note muted', id: 'downloadedNote', text: 'Downloaded' }));
        if (record.Item && record.Item.IsFolder) {
          offerDownloadedChildren(info, item, children || [], slot);
        } else {
          slot.appendChild(dom.button('Play download', function () { downloadsView.playLocal(record); }));
          slot.lastChild.id = 'playDownload';
        }
        slot.appendChild(dom.button('Remove download', function () {
          downloadsView.askToDelete(item.Name || item.Id, 'Its downloaded copy is taken off this device.')
            .then(function (yes) {
              if (yes) {
                downloads.remove(record);
                offerDownload();
              }
            });
        }));
        slot.lastChild.id = 'removeDownload';
      }
      offerDownload();
      downloads.downloaded(info.Id, item.Id).then(function (record) {
        if (record && slot.isConnected) {
          offerCopy(record);
        }
      });
    }

    // The tracks chosen on a details page, by item, for as long as the page runs: a stop shows the
    // details again, and they keep what the person chose.
    var chosenTracks = {};

    function isContainer(item) {
      return item.Type === 'Series' || item.Type === 'Season' || item.Type === 'MusicAlbum' || !!item.IsFolder;
    }

    // The first episode of `episodes` not yet watched, else the first.
    function firstUnwatched(episodes) {
      var playable = episodes.filter(function (episode) { return episode.MediaType === 'Video'; });
      return playable.filter(function (episode) { return !(episode.UserData && episode.UserData.Played); })[0] ||
        playable[0] || null;
    }

    // The episode a series plays: the one the server names next, else the first of its first season.
    function nextEpisode(info, series, seasons) {
      var firstOfFirstSeason = function () {
        var first = seasons.filter(function (season) { return season.Type === 'Season'; })[0];
        if (!first) {
          return null;
        }
        return api.items(info, { ParentId: first.Id, SortBy: 'ParentIndexNumber,IndexNumber,SortName' })
          .then(function (reply) { return firstUnwatched(reply.Items || []); });
      };
      return api.nextUp(info, series.Id).then(function (episode) {
        return episode || firstOfFirstSeason();
      }, firstOfFirstSeason);
    }

    // The children of a container and, for a series or season, the episode it plays; what cannot be
    // read leaves the page without them.
    function containerParts(info, item) {
      if (!isContainer(item)) {
        return Promise.resolve({ list: [], episode: null });
      }
      var query = { ParentId: item.Id, SortBy: 'ParentIndexNumber,IndexNumber,SortName' };
      return api.items(info, query).then(function (reply) {
        var list = reply.Items || [];
        if (item.Type === 'Series') {
          return nextEpisode(info, item, list).then(function (episode) { return { list: list, episode: episode }; },
            function () { return { list: list, episode: null }; });
        }
        return { list: list, episode: item.Type === 'Season' ? firstUnwatched(list) : null };
      }, function () { return { list: [], episode: null }; });
    }

    // Copies of a container's children on this device play without the server: the album's
    // downloaded tracks as one queue, a season's first downloaded episode.
    function offerDownloadedChildren(info, item, list, slot) {
      var ids = list.map(function (child) { return child.Id; });
      downloads.downloadedOf(info.Id, ids).then(function (records) {
        if (!records.length || !slot.isConnected || slot.querySelector('#playDownload')) {
          return;
        }
        var label = item.Type === 'MusicAlbum' ? 'Play downloaded tracks (' + records.length + ')'
          : 'Play downloads (' + records.length + ')';
        slot.appendChild(dom.button(label, function () { downloadsView.playLocalGroup(records); }));
        slot.lastChild.id = 'playDownload';
      });
    }

    router.define('item', function (root, route) {
      var info = session.current();
      var id = route.args[0];
      var status = el('p', { className: 'message', role: 'status' });
      var waited = problem.waiting(status, info);
      var back = navigation.backButton('home');
      var page = el('div', { className: 'panel details' }, [back, status]);
      var left = false;
      root.appendChild(page);

      api.item(info, id).then(function (item) {
        return containerParts(info, item).then(function (parts) { return { item: item, parts: parts }; });
      }).then(function (loaded) {
        if (left) {
          return;
        }
        var item = loaded.item;
        var list = loaded.parts.list;
        waited();
        var source = (item.MediaSources || [])[0] || null;
        var actions = el('div', { className: 'actions', id: 'itemActions' });
        var choosers = el('div', { className: 'choosers' });
        var audioStreams = util.streamsOfType(source, 'Audio');
        var subtitleStreams = util.streamsOfType(source, 'Subtitle');
        var isVideo = item.MediaType === 'Video';
        var remembered = chosenTracks[info.Id + '/' + item.Id] || {};
        if (isVideo && source) {
          if (audioStreams.length) {
            choosers.appendChild(streamChooser('audioTrack', 'Audio', audioStreams,
              remembered.audio !== undefined ? remembered.audio
                : source.DefaultAudioStreamIndex !== undefined ? source.DefaultAudioStreamIndex : audioStreams[0].Index,
              false));
          }
          if (subtitleStreams.length) {
            choosers.appendChild(streamChooser('subtitleTrack', 'Subtitles', subtitleStreams,
              remembered.subtitle !== undefined ? remembered.subtitle
                : source.DefaultSubtitleStreamIndex !== undefined ? source.DefaultSubtitleStreamIndex : -1, true));
          }
          choosers.addEventListener('change', function () {
            var audio = choosers.querySelector('#audioTrack');
            var subtitle = choosers.querySelector('#subtitleTrack');
            chosenTracks[info.Id + '/' + item.Id] = {
              audio: audio ? Number(audio.value) : undefined,
              subtitle: subtitle ? Number(subtitle.value) : undefined
            };
          });
        }
        var chosen = function (startPosMs) {
          var audio = document.getElementById('audioTrack');
          var subtitle = document.getElementById('subtitleTrack');
          return {
            audioStreamIndex: audio ? Number(audio.value) : -1,
            subtitleStreamIndex: subtitle ? Number(subtitle.value) : -1,
            startPosMs: startPosMs
          };
        };
        var mainAction = null;
        var addAction = function (label, onclick, isMain, actionId, tip) {
          var button = dom.button(label, onclick, isMain ? 'primary main-action' : '');
          button.id = actionId;
          if (tip) {
            button.dataset.tip = tip;
          }
          actions.appendChild(button);
          if (isMain && !mainAction) {
            mainAction = button;
          }
        };
        if (isVideo || item.MediaType === 'Audio') {
          var resumeMs = util.resumePositionMs(item);
          if (resumeMs > 0) {
            addAction('Resume from ' + util.formatTime(resumeMs), function () {
              if (isVideo) {
                player.playVideo(info, item, chosen(resumeMs));
              } else {
                player.playAudio(info, [item], 0, null, resumeMs);
              }
            }, true, 'resumeButton');
          }
          addAction(resumeMs > 0 ? 'Play from start' : 'Play', function () {
            if (isVideo) {
              player.playVideo(info, item, chosen(0));
            } else {
              player.playAudio(info, [item], 0);
            }
          }, !(resumeMs > 0), 'playButton');
        } else if (item.Type === 'MusicAlbum' && list.length) {
          addAction('Play album', function () { player.playAudio(info, list, 0); }, true, 'playAlbum');
        } else if (loaded.parts.episode) {
          var episode = loaded.parts.episode;
          var episodeName = (episode.ParentIndexNumber ? 'S' + episode.ParentIndexNumber + ':' : '') +
            (episode.IndexNumber ? 'E' + episode.IndexNumber + ' ' : '') + (episode.Name || '');
          // Named, so that a person knows which one plays without opening the season.
          addAction('Play ' + (episodeName.trim() || 'next episode'), function () { play(info, episode); }, true,
            'playNextEpisode', episodeName);
        }
        if (item.MediaType || isContainer(item)) {
          downloadActions(info, item, actions, list);
          if (isContainer(item) && list.length) {
            offerDownloadedChildren(info, item, list, actions.querySelector('#downloadActions'));
          }
        }

        var seriesLink = (item.Type === 'Season' || item.Type === 'Episode') && item.SeriesId && item.SeriesName
          ? el('a', { className: 'series-link', id: 'seriesLink', href: '#/item/' + encodeURIComponent(item.SeriesId),
            text: String(item.SeriesName) }) : null;
        var children = el('div', { className: 'children' });
        dom.clear(page);
        page.appendChild(back);
        page.appendChild(el('div', { className: 'details-head' }, [
          el('div', { className: 'details-picture' + (tiles.isSquare(item) ? ' square' : '') },
            tiles.picture(item, 360)),
          el('div', { className: 'details-text' }, [
            seriesLink,
            el('h1', { id: 'itemName', text: item.Name || '' }),
            el('p', { className: 'facts muted', text: facts(item) }),
            choosers,
            actions,
            el('p', { className: 'overview', id: 'itemOverview' }, [dom.markup(item.Overview)])
          ])
        ]));
        page.appendChild(children);
        // Return does what the view is for, unless the focus is already somewhere (in the view, an
        // offer over it); a download is only ever chosen. The top bar's link clicked last, when an
        // opened link brought the view, keeps no claim on Return.
        var active = document.activeElement;
        if (mainAction && (!active || active === document.body || document.getElementById('topBar').contains(active))) {
          mainAction.focus({ preventScroll: true });
        }

        if (item.Type === 'MusicAlbum') {
          children.appendChild(trackList(info, list));
        } else if (item.Type === 'Season') {
          children.appendChild(el('h2', { text: 'Episodes' }));
          children.appendChild(episodeList(info, list));
        } else if (isContainer(item)) {
          children.appendChild(tiles.row(item.Type === 'Series' ? 'Seasons' : 'Items', list, home.open));
        }
      }).catch(function (error) {
        if (!left) {
          problem.show(status, error);
        }
      });
      return {
        leave: function () {
          left = true;
          waited();
        }
      };
    });
  });
