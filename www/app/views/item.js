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
      if (item.Type === 'Episode' && item.SeriesName) { parts.unshift(String(item.SeriesName)); }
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
    function downloadActions(info, item, actions) {
      var slot = el('span', { className: 'download-actions', id: 'downloadActions' });
      actions.appendChild(slot);
      function offerDownload() {
        dom.clear(slot);
        var state = downloads.stateOf(info.Id, item.Id);
        var onItsWay = state && state.state !== 'failed' && state.state !== 'done';
        slot.appendChild(dom.button(onItsWay ? downloadsView.stateText(state) : 'Download', function (event) {
          var target = event.currentTarget;
          target.disabled = true;
          downloads.request(info, item).then(function (text) {
            target.textContent = text;
          }, function (error) {
            target.disabled = false;
            player.say(error.message);
          });
        }));
        slot.lastChild.id = 'downloadButton';
        slot.lastChild.disabled = !!onItsWay;
      }
      function offerCopy(record) {
        dom.clear(slot);
        slot.appendChild(el('span', { className: 'downloaded-note muted', id: 'downloadedNote', text: 'Downloaded' }));
        slot.appendChild(dom.button('Play download', function () { downloadsView.playLocal(record); }));
        slot.lastChild.id = 'playDownload';
        slot.appendChild(dom.button('Remove download', function () {
          downloads.remove(record);
          offerDownload();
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

    router.define('item', function (root, route) {
      var info = session.current();
      var id = route.args[0];
      var status = el('p', { className: 'message', role: 'status', text: 'Loading\u2026' });
      var back = navigation.backButton('home');
      var page = el('div', { className: 'panel details' }, [back, status]);
      var left = false;
      root.appendChild(page);

      api.item(info, id).then(function (item) {
        status.textContent = '';
        var source = (item.MediaSources || [])[0] || null;
        var actions = el('div', { className: 'actions', id: 'itemActions' });
        var choosers = el('div', { className: 'choosers' });
        var audioStreams = util.streamsOfType(source, 'Audio');
        var subtitleStreams = util.streamsOfType(source, 'Subtitle');
        var isVideo = item.MediaType === 'Video';
        if (isVideo && source) {
          if (audioStreams.length) {
            choosers.appendChild(streamChooser('audioTrack', 'Audio', audioStreams,
              source.DefaultAudioStreamIndex !== undefined ? source.DefaultAudioStreamIndex : audioStreams[0].Index,
              false));
          }
          if (subtitleStreams.length) {
            choosers.appendChild(streamChooser('subtitleTrack', 'Subtitles', subtitleStreams,
              source.DefaultSubtitleStreamIndex !== undefined ? source.DefaultSubtitleStreamIndex : -1, true));
          }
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
        if (isVideo || item.MediaType === 'Audio') {
          var resumeMs = util.resumePositionMs(item);
          if (resumeMs > 0) {
            actions.appendChild(dom.button('Resume from ' + util.formatTime(resumeMs), function () {
              if (isVideo) {
                player.playVideo(info, item, chosen(resumeMs));
              } else {
                player.playAudio(info, [item], 0, null, resumeMs);
              }
            }, 'primary'));
            actions.lastChild.id = 'resumeButton';
          }
          actions.appendChild(dom.button(resumeMs > 0 ? 'Play from start' : 'Play', function () {
            if (isVideo) {
              player.playVideo(info, item, chosen(0));
            } else {
              player.playAudio(info, [item], 0);
            }
          }, resumeMs > 0 ? '' : 'primary'));
          actions.lastChild.id = 'playButton';
        }
        if (item.MediaType || item.Type === 'MusicAlbum' || item.Type === 'Season' || item.Type === 'Series') {
          downloadActions(info, item, actions);
        }

        var children = el('div', { className: 'children' });
        dom.clear(page);
        page.appendChild(back);
        page.appendChild(el('div', { className: 'details-head' }, [
          el('div', { className: 'details-picture' + (tiles.isSquare(item) ? ' square' : '') },
            tiles.picture(item, 360)),
          el('div', { className: 'details-text' }, [
            el('h1', { id: 'itemName', text: item.Name || '' }),
            el('p', { className: 'facts muted', text: facts(item) }),
            choosers,
            actions,
            el('p', { className: 'overview', id: 'itemOverview' }, [dom.markup(item.Overview)])
          ])
        ]));
        page.appendChild(children);
        // Return does what the view is for, unless the focus is already somewhere.
        var first = actions.querySelector('button');
        if (first && (!document.activeElement || document.activeElement === document.body) && !left) {
          first.focus({ preventScroll: true });
        }

        if (item.Type === 'Series' || item.Type === 'Season' || item.Type === 'MusicAlbum' || item.IsFolder) {
          var query = { ParentId: item.Id, SortBy: 'ParentIndexNumber,IndexNumber,SortName' };
          api.items(info, query).then(function (reply) {
            var list = reply.Items || [];
            if (item.Type === 'MusicAlbum') {
              actions.insertBefore(dom.button('Play album', function () { player.playAudio(info, list, 0); },
                'primary'), actions.firstChild);
              children.appendChild(trackList(info, list));
            } else if (item.Type === 'Season') {
              children.appendChild(el('h2', { text: 'Episodes' }));
              children.appendChild(episodeList(info, list));
            } else {
              children.appendChild(tiles.row(item.Type === 'Series' ? 'Seasons' : 'Items', list, home.open));
            }
          });
        }
      }).catch(function (error) {
        if (!left) {
          problem.show(status, error);
        }
      });
      return { leave: function () { left = true; } };
    });
  });
