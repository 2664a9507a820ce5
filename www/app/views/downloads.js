// What is downloaded, from the offline database, with the artwork the sync pass stored: play it
// from its local file (no server needed) or delete it; and what was asked for and is still on its way.
define('views/downloads', ['dom', 'util', 'router', 'downloads', 'player', 'tiles'],
  function (dom, util, router, downloads, player, tiles) {
    'use strict';

    var el = dom.el;

    // A stored picture as a data address of its type. The files carry no extension, so our server
    // names no image type; the first bytes do. Anything but a picture is not shown, and an SVG one,
    // shown as an image, runs no script.
    function pictureAddress(url) {
      return fetch(url).then(function (response) {
        if (!response.ok) {
          throw new Error('no picture at ' + url);
        }
        return response.blob();
      }).then(function (blob) {
        return blob.slice(0, 512).arrayBuffer().then(function (head) {
          var type = util.pictureType(Array.prototype.slice.call(new Uint8Array(head)));
          if (!type) {
            throw new Error('not a picture: ' + url);
          }
          return new Promise(function (resolve, reject) {
            var reader = new FileReader();
            reader.onload = function () { resolve(reader.result); };
            reader.onerror = function () { reject(reader.error); };
            reader.readAsDataURL(new Blob([blob], { type: type }));
          });
        });
      });
    }

    // The item's artwork as the sync pass stored it, trying each local file in turn; the first
    // letter of its name when none shows.
    function localPicture(item) {
      var box = el('div', { className: 'tile-picture download-picture' });
      var urls = util.localPictureUrls(item);
      function letter() {
        box.appendChild(el('span', { className: 'tile-letter', text: (item.Name || '?').charAt(0) }));
      }
      function attempt(index) {
        if (index >= urls.length) {
          letter();
          return;
        }
        pictureAddress(urls[index]).then(function (address) {
          var image = el('img', { alt: '', decoding: 'async', draggable: 'false' });
          image.dataset.source = urls[index];
          image.addEventListener('error', function () {
            image.remove();
            attempt(index + 1);
          });
          image.src = address;
          box.appendChild(image);
        }, function () { attempt(index + 1); });
      }
      attempt(0);
      return box;
    }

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
              localPicture(item),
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
