// What is downloaded, from the offline database, with the artwork the sync pass stored: play it
// from its local file (no server needed) or delete it; and what was asked for and is still on its way.
define('views/downloads', ['dom', 'util', 'router', 'downloads', 'player', 'tiles', 'session', 'api', 'dialog'],
  function (dom, util, router, downloads, player, tiles, session, api, dialog) {
    'use strict';

    var el = dom.el;
    // How long Sync now says it runs when the run changes nothing the page is told of.
    var kSyncShownMs = 3000;

    // Why the offline database could not be opened, once the native side said so: then what is
    // downloaded cannot be listed, and the view says why instead of letting it look undone.
    var storeProblem = '';
    AppHost.on('offlineStoreUnavailable', function (reason) {
      storeProblem = 'Downloaded items cannot be listed: the offline database did not open (' + reason +
        '). Make room on the disk and restart Quro.';
      var status = document.getElementById('offlineStoreProblem');
      if (status) {
        status.textContent = storeProblem;
      }
    });

    // A stored picture as a data address of its type. The files carry no extension, so our server
    // names no image type; the first bytes do. Anything but a picture is not shown, and an SVG one,
    // shown as an image, runs no script.
    function pictureAddress(url) {
      return fetch(url).then(function (response) {
        if (!response.ok) {
          throw new Error('no picture at ' + url);
        }
        return api.readBody(response);
      }).then(function (bytes) {
        var type = util.pictureType(Array.prototype.slice.call(bytes.subarray(0, 512)));
        if (!type) {
          throw new Error('not a picture: ' + url);
        }
        return new Promise(function (resolve, reject) {
          var reader = new FileReader();
          reader.onload = function () { resolve(reader.result); };
          reader.onerror = function () { reject(reader.error); };
          reader.readAsDataURL(new Blob([bytes], { type: type }));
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

    // Deleting cannot be undone short of downloading again: it is asked first.
    function askToDelete(name, text) {
      return dialog.ask({ title: 'Delete ' + name + '?', text: text + ' It can be downloaded again.',
        confirm: 'Delete' }).then(function (answer) { return !!answer; });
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

    // Downloaded records of one album or season: tracks play as one queue, else the first plays.
    function playLocalGroup(records) {
      var tracks = records.filter(function (record) { return record.Item && record.Item.MediaType === 'Audio'; });
      if (tracks.length) {
        player.playAudio(null, tracks.map(function (record) { return record.Item; }), 0,
          tracks.map(function (record) { return { path: record.LocalPath }; }));
      } else if (records.length) {
        playLocal(records[0]);
      }
    }

    // How an item on its way stands, in words, from what the native side said of it.
    function stateText(state) {
      var percent = typeof state.percent === 'number' && isFinite(state.percent)
        ? Math.max(0, Math.min(100, Math.round(state.percent))) : null;
      var reason = state.reason ? String(state.reason) : '';
      switch (state.state) {
        case 'asking':
          return 'Asking the server for it again';
        case 'queued':
          return 'Queued';
        case 'downloading':
          return 'Downloading' + (percent === null ? '' : ' ' + percent + '%');
        case 'retrying': {
          var since = util.clockTime(state.since);
          return 'Waiting to retry' + (percent === null ? '' : ' at ' + percent + '%') +
            (since ? ' since ' + since : '') + (reason ? ': ' + reason : '');
        }
        case 'failed': {
          // After a try again, in the words of the failure before, it would look as if nothing was tried.
          var at = state.again ? util.clockTime(state.since, true) : '';
          return (state.again ? 'Failed again' : 'Failed') + (at ? ' at ' + at : '') + (reason ? ': ' + reason : '');
        }
        case 'done':
          return 'Downloaded';
        default:
          return 'Waiting for the server and the next sync';
      }
    }

    // The line above the entries while something downloads: how many items move and how far they
    // are, from what the native side says of each, then how many of the run's downloads are done.
    // The run's own mean share counts its finished downloads too: it is not how far the rest are.
    function summary(run, states) {
      var moving = states.filter(function (entry) { return entry && entry.state === 'downloading'; });
      if (!moving.length) {
        return '';
      }
      var shares = moving.map(function (entry) { return Number(entry.percent); }).filter(isFinite);
      var percent = shares.length ? Math.max(0, Math.min(100, Math.round(shares.reduce(function (sum, share) {
        return sum + share;
      }, 0) / shares.length))) : null;
      var done = run.finished > 0 && run.count >= run.finished + moving.length
        ? ' \u00b7 ' + run.finished + ' of ' + run.count + ' done' : '';
      return 'Downloading ' + (moving.length === 1 ? '1 item' : moving.length + ' items') +
        (percent === null ? '' : ' (' + percent + '%)') + done;
    }

    // What can be done next for an item that waits for a sync or failed: a server one is signed out
    // of takes a sign-in first (the next sync would never come), a failed download can be tried again.
    function nextStep(entry, state, signedIn) {
      if (!signedIn && (state === 'requested' || state === 'failed')) {
        return dom.button('Sign in', function () {
          if (session.setCurrent(entry.serverId)) {
            router.go('signin/' + encodeURIComponent(entry.serverId));
          } else {
            router.go('connect');
          }
        }, 'sign-in-entry');
      }
      if (state === 'failed') {
        return dom.button('Try again', function (event) {
          event.currentTarget.disabled = true;
          downloads.retry(entry.serverId, entry.itemId);
        }, 'primary retry-entry');
      }
      return null;
    }

    // One item on its way: its name, where it stands, and a way to take it off.
    function entryRow(entry, name) {
      var state = entry.state || 'requested';
      var info = session.server(entry.serverId);
      var signedIn = !!(info && info.AccessToken);
      var serverName = downloads.serverName(entry.serverId);
      var text = state === 'requested' && !signedIn
        ? 'Waiting for you to sign in to ' + (serverName || 'its server') + ' again' : stateText(entry);
      var row = el('li', { className: 'download-entry', dataset: { server: entry.serverId, id: entry.itemId,
        state: state } }, [
        el('span', { className: 'download-name', text: name || entry.itemId, 'data-tip': name || entry.itemId }),
        el('span', { className: 'download-state muted' + (state === 'failed' ? ' error' : ''), text: text }),
        nextStep(entry, state, signedIn),
        dom.button('Remove', function (event) {
          event.currentTarget.disabled = true;
          downloads.cancel(entry.serverId, entry.itemId);
        }, 'remove-entry')
      ]);
      if (state === 'downloading' || state === 'retrying') {
        var progressBar = el('progress', { max: '100' });
        progressBar.value = Number(entry.percent) || 0;
        row.insertBefore(progressBar, row.lastChild);
      }
      if (state === 'retrying' && typeof entry.since === 'number' && isFinite(entry.since)) {
        row.dataset.tip = 'Waiting since ' + new Date(entry.since).toLocaleString();
      }
      return row;
    }

    router.define('downloads', function (root) {
      var syncButton = dom.button('Sync now', syncNow, 'sync-now');
      // Set while Sync now says it runs: {asked} once the servers were asked again.
      var syncing = null;
      var listNode = el('div', { className: 'download-list', id: 'downloadList' });
      var waiting = el('ul', { className: 'waiting', id: 'downloadWaiting' });
      var progress = el('p', { className: 'message', id: 'downloadProgress' });
      var offline = navigator.onLine === false || (navigator.connection && navigator.connection.type === 'none');
      root.appendChild(el('div', { className: 'panel' }, [
        el('div', { className: 'view-head' }, [el('h1', { text: 'Downloads' }),
          syncButton]),
        offline ? el('p', { className: 'message', text: 'You are offline: downloaded items still play.' }) : null,
        el('p', { className: 'message error', id: 'offlineStoreProblem', role: 'alert', text: storeProblem }),
        progress, waiting, listNode
      ]));
      var alive = true;
      var items = [];
      var names = {};
      var listKey = null;

      function key(serverId, itemId) {
        return serverId + '/' + itemId;
      }

      // Everything on its way that is not downloaded yet: what the native side is moving, then what
      // was asked for and not reached it yet. Listed above what has arrived, where a failure that
      // wants a Try again is seen without scrolling past every download.
      function onTheWay() {
        var have = {};
        items.forEach(function (localItem) { have[key(localItem.ServerId, localItem.ItemId)] = true; });
        var entries = [];
        var seen = {};
        downloads.itemStates().forEach(function (state) {
          if (!state || typeof state.serverId !== 'string' || typeof state.itemId !== 'string') {
            return;
          }
          var id = key(state.serverId, state.itemId);
          if (!have[id] && !seen[id]) {
            seen[id] = true;
            entries.push(state);
          }
        });
        downloads.requested().forEach(function (entry) {
          var id = key(entry.serverId, entry.itemId);
          if (!have[id] && !seen[id]) {
            seen[id] = true;
            entries.push({ serverId: entry.serverId, itemId: entry.itemId });
          }
        });
        return entries;
      }

      function showProgress() {
        progress.textContent = summary(downloads.progress, downloads.itemStates());
      }

      function showWaiting() {
        var entries = onTheWay();
        dom.clear(waiting);
        entries.forEach(function (entry) {
          waiting.appendChild(entryRow(entry, names[key(entry.serverId, entry.itemId)]));
        });
        var empty = listNode.querySelector('.download-empty');
        if (!items.length && !entries.length && !empty) {
          listNode.appendChild(el('p', { className: 'muted download-empty', text: 'Nothing downloaded yet.' }));
        } else if ((items.length || entries.length) && empty) {
          empty.remove();
        }
        showProgress();
      }

      // Albums and seasons with downloaded tracks or episodes, each shown once with its items and
      // played as a whole: one the server synced whole, or with more than one item here. Gathered
      // by the album or season their items name; a folder stored only as the parent of others (a
      // series, an artist) is no group of its own.
      function groups() {
        var found = {};
        var order = [];
        var folders = {};
        items.forEach(function (localItem) {
          if (localItem.Item && localItem.Item.IsFolder) {
            folders[key(localItem.ServerId, localItem.ItemId)] = localItem;
          }
        });
        items.forEach(function (localItem) {
          var item = localItem.Item || {};
          var album = item.MediaType === 'Audio' && item.AlbumId;
          var id = album ? item.AlbumId : item.Type === 'Episode' && item.SeasonId;
          if (item.IsFolder || !id) {
            return;
          }
          var groupKey = key(localItem.ServerId, id);
          if (!found[groupKey]) {
            var folder = folders[groupKey] || null;
            var folderName = (folder && folder.Item && folder.Item.Name) || '';
            var name = album ? item.Album || folderName
              : [item.SeriesName, item.SeasonName || folderName].filter(Boolean).join(' \u00b7 ');
            found[groupKey] = { serverId: localItem.ServerId, id: id, records: [], folder: folder, name: name };
            order.push(groupKey);
          }
          found[groupKey].records.push(localItem);
        });
        return order.map(function (groupKey) { return found[groupKey]; }).filter(function (entry) {
          return entry.folder || entry.records.length > 1;
        }).map(function (entry) {
          entry.records.sort(function (a, b) { return util.compareInSet(a.Item || {}, b.Item || {}); });
          return entry;
        });
      }

      function itemRow(localItem) {
        var item = localItem.Item || {};
        var server = downloads.serverName(localItem.ServerId);
        return el('div', { className: 'download', dataset: { id: localItem.ItemId, server: localItem.ServerId } }, [
          localPicture(item),
          el('div', { className: 'download-text' }, [
            el('div', { className: 'download-name', text: item.Name || localItem.ItemId }),
            el('div', { className: 'muted', text: tiles.subtitle(item) || util.formatRunTime(item.RunTimeTicks) }),
            server ? el('div', { className: 'muted download-server', text: server }) : null
          ]),
          el('div', { className: 'actions' }, [
            dom.button('Play', function () { playLocal(localItem); }, 'primary play-local'),
            dom.button('Delete', function () {
              askToDelete(item.Name || localItem.ItemId, 'Its file is taken off this device.').then(function (yes) {
                if (yes) {
                  downloads.remove(localItem);
                }
              });
            }, 'delete-local')
          ])
        ]);
      }

      // A group deleted takes its items with it, then the folder that held them.
      function removeGroup(entry) {
        entry.records.forEach(function (record) { downloads.remove(record); });
        if (entry.folder) {
          downloads.remove(entry.folder);
        }
      }

      function groupRow(entry) {
        var count = entry.records.length;
        var play = dom.button('Play', function () { playLocalGroup(entry.records); }, 'primary play-group');
        play.disabled = !count;
        return el('div', { className: 'download-set', dataset: { id: entry.id, server: entry.serverId } }, [
          el('div', { className: 'download download-group', dataset: { id: entry.id, server: entry.serverId } }, [
            entry.folder ? localPicture(entry.folder.Item || {}) : localPicture(entry.records[0].Item || {}),
            el('div', { className: 'download-text' }, [
              el('div', { className: 'download-name', text: entry.name || entry.id }),
              el('div', { className: 'muted', text: count === 1 ? '1 item downloaded' : count + ' items downloaded' })
            ]),
            el('div', { className: 'actions' }, [play, dom.button('Delete', function () {
              askToDelete(entry.name || entry.id, count === 1 ? 'Its downloaded item is taken off this device.'
                : 'Its ' + count + ' downloaded items are taken off this device.').then(function (yes) {
                if (yes) {
                  removeGroup(entry);
                }
              });
            }, 'delete-local delete-group')])
          ]),
          el('div', { className: 'download-members', style: 'margin-left: 2em' }, entry.records.map(itemRow))
        ]);
      }

      function showItems() {
        dom.clear(listNode);
        var grouped = {};
        groups().forEach(function (entry) {
          entry.records.forEach(function (record) { grouped[key(record.ServerId, record.ItemId)] = true; });
          listNode.appendChild(groupRow(entry));
        });
        items.forEach(function (localItem) {
          if (!(localItem.Item && localItem.Item.IsFolder) && !grouped[key(localItem.ServerId, localItem.ItemId)]) {
            listNode.appendChild(itemRow(localItem));
          }
        });
      }

      // Names of items on their way, from their stored records, or from what was asked for.
      function readNames(entries) {
        downloads.requested().forEach(function (entry) {
          if (entry.name) {
            names[key(entry.serverId, entry.itemId)] = entry.name;
          }
        });
        var byServer = {};
        entries.forEach(function (entry) {
          if (!names[key(entry.serverId, entry.itemId)]) {
            (byServer[entry.serverId] = byServer[entry.serverId] || []).push(entry.itemId);
          }
        });
        return Promise.all(Object.keys(byServer).map(function (serverId) {
          return downloads.records(serverId, byServer[serverId]).then(function (records) {
            records.forEach(function (record) {
              if (record && record.Item && record.Item.Name) {
                names[key(serverId, record.ItemId)] = String(record.Item.Name);
              }
            });
          });
        }));
      }

      function reload() {
        listKey = downloads.listKey();
        downloads.list().then(function (found) {
          items = found;
          return readNames(onTheWay());
        }).then(function () {
          if (!alive) {
            return;
          }
          showItems();
          showWaiting();
        });
      }

      // Sync now says that it runs from the click until the servers were asked again and the native
      // side told what the run changed, or a few seconds passed without a change.
      function syncNow() {
        var run = { asked: false };
        syncing = run;
        dom.busy(syncButton, 'Syncing\u2026');
        var asked = function () {
          run.asked = true;
          setTimeout(function () { syncDone(run); }, kSyncShownMs);
        };
        downloads.retryFailed().then(asked, asked);
        reload();
      }

      function syncDone(run) {
        if (syncing !== run) {
          return;
        }
        syncing = null;
        dom.idle(syncButton, 'Sync now', true);
      }

      // Running percentages redraw the entries on their way; anything else reads the database again.
      function update() {
        if (!alive) {
          return;
        }
        if (syncing && syncing.asked) {
          syncDone(syncing);
        }
        if (downloads.listKey() !== listKey) {
          reload();
        } else {
          showWaiting();
        }
      }
      var stopListening = downloads.onChange(update);
      reload();
      downloads.askStates();
      return {
        leave: function () {
          alive = false;
          stopListening();
        }
      };
    });

    return { playLocal: playLocal, playLocalGroup: playLocalGroup, stateText: stateText, askToDelete: askToDelete };
  });
