// What is downloaded, from the offline database: play it from its local file (no server needed)
// or delete it; and what was asked for and is still on its way.
define('views/downloads', ['dom', 'util', 'router', 'downloads', 'player', 'tiles'],
  function (dom, util, router, downloads, player, tiles) {
    'use strict';

    var el = dom.el;

    function playLocal(localItem) {
      var item = localItem.Item || {};
      var local = { path: localItem.LocalPath };
      if (item.MediaType === 'Audio') {
        player.playAudio(null, [item], 0, [local]);
      } else {
        player.playVideo(null, item, { startPosMs: 0 }, local);
      }
    }

    router.define('downloads', function (root) {
      var listNode = el('div', { className: 'download-list', id: 'downloadList' });
      var waiting = el('ul', { className: 'waiting', id: 'downloadWaiting' });
      var progress = el('p', { className: 'message', id: 'downloadProgress' });
      var offline = navigator.onLine === false || (navigator.connection && navigator.connection.type === 'none');
      root.appendChild(el('div', { className: 'panel' }, [
        el('div', { className: 'view-head' }, [el('h1', { text: 'Downloads' }),
          dom.button('Sync now', function () { downloads.startSync(); refresh(); })]),
        offline ? el('p', { className: 'message', text: 'You are offline: downloaded items still play.' }) : null,
        progress, listNode, waiting
      ]));
      var alive = true;

      function refresh() {
        if (!alive) {
          return;
        }
        var state = downloads.progress;
        progress.textContent = state.count > 0 && state.finished < state.count
          ? 'Downloading ' + state.finished + ' of ' + state.count + ' (' + Math.round(state.percent) + '%)' : '';
        downloads.list().then(function (items) {
          if (!alive) {
            return;
          }
          dom.clear(listNode);
          if (!items.length) {
            listNode.appendChild(el('p', { className: 'muted', text: 'Nothing downloaded yet.' }));
          }
          items.forEach(function (localItem) {
            var item = localItem.Item || {};
            listNode.appendChild(el('div', { className: 'download', dataset: { id: localItem.ItemId } }, [
              el('div', { className: 'download-text' }, [
                el('div', { className: 'download-name', text: item.Name || localItem.ItemId }),
                el('div', { className: 'muted', text: tiles.subtitle(item) || util.formatRunTime(item.RunTimeTicks) })
              ]),
              el('div', { className: 'actions' }, [
                dom.button('Play', function () { playLocal(localItem); }, 'primary play-local'),
                dom.button('Delete', function () { downloads.remove(localItem); refresh(); }, 'delete-local')
              ])
            ]));
          });
          var have = {};
          items.forEach(function (localItem) { have[localItem.ServerId + '/' + localItem.ItemId] = true; });
          dom.clear(waiting);
          downloads.requested().forEach(function (entry) {
            if (!have[entry.serverId + '/' + entry.itemId]) {
              waiting.appendChild(el('li', {}, [el('span', { text: entry.name || entry.itemId }),
                el('span', { className: 'muted', text: ' \u2014 waiting for the server and the next sync' })]));
            }
          });
        });
      }
      downloads.onChange(refresh);
      refresh();
      return { leave: function () { alive = false; } };
    });

    return { playLocal: playLocal };
  });
