// An item's details: picture, facts, overview, the tracks to choose, and what can be done with it
// (play, resume, download); a series lists its seasons, a season its episodes, an album its tracks.
define('views/item', ['dom', 'util', 'api', 'session', 'router', 'tiles', 'player', 'downloads', 'views/home'],
  function (dom, util, api, session, router, tiles, player, downloads, home) {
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

    router.define('item', function (root, route) {
      var info = session.current();
      var id = route.args[0];
      var status = el('p', { className: 'message', role: 'status', text: 'Loading\u2026' });
      var page = el('div', { className: 'panel details' }, status);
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
          actions.appendChild(dom.button('Download', function (event) {
            var target = event.currentTarget;
            target.disabled = true;
            downloads.request(info, item).then(function (text) {
              target.textContent = text;
            }, function (error) {
              target.disabled = false;
              player.say(error.message);
            });
          }));
          actions.lastChild.id = 'downloadButton';
        }

        var children = el('div', { className: 'children' });
        dom.clear(page);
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
        status.textContent = error.message;
        status.className = 'message error';
      });
      return null;
    });
  });
