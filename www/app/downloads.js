// Downloads for offline use: a sync job on the server for an item, then a native sync run
// ("nativeSync"); what has arrived is read from the offline database ("localDatabase"), one
// request at a time because its answers carry no request id.
define('downloads', ['session', 'api'], function (session, api) {
  'use strict';

  var post = window.NativeBridge.post;
  var requestedKey = 'quro.downloads';
  var listeners = [];
  var progress = { count: 0, finished: 0, percent: 0, failures: [] };
  var itemStates = [];
  var queue = [];
  var busy = null;
  var serversKey = 'quro.downloads.servers';
  // Bumped whenever the offline database may hold other items than it did.
  var storeVersion = 0;

  function requested() {
    try {
      var list = JSON.parse(localStorage.getItem(requestedKey) || '[]');
      return Array.isArray(list) ? list : [];
    } catch (error) {
      return [];
    }
  }

  // The page's storage belongs to its origin, which moves with the loopback port: each list is kept
  // on the native side as well ("appSettings"), which holds the truth at start.
  var nativeKeys = {};
  nativeKeys[requestedKey] = 'pageDownloadRequests';
  nativeKeys[serversKey] = 'pageDownloadServers';

  function store(key, list) {
    var text = JSON.stringify(list);
    localStorage.setItem(key, text);
    post('appSettings', { key: nativeKeys[key], value: text });
  }

  function restore() {
    return AppHost.appSettings().then(function (stored) {
      Object.keys(nativeKeys).forEach(function (key) {
        var list = null;
        try { list = JSON.parse(typeof stored[nativeKeys[key]] === 'string' ? stored[nativeKeys[key]] : 'null'); } catch (error) {
          list = null;
        }
        if (Array.isArray(list)) {
          localStorage.setItem(key, JSON.stringify(list));
        } else if (localStorage.getItem(key) !== null) {
          post('appSettings', { key: nativeKeys[key], value: localStorage.getItem(key) });
        }
      });
    });
  }

  function saveRequested(list) {
    store(requestedKey, list.slice(-200));
    changed();
  }

  function changed() {
    listeners.slice().forEach(function (listener) { listener(); });
  }

  // Answers what takes the listener off again, as AppHost.on does.
  function onChange(listener) {
    listeners.push(listener);
    return function () {
      var at = listeners.indexOf(listener);
      if (at >= 0) {
        listeners.splice(at, 1);
      }
    };
  }

  // The job request as the server's sync endpoint takes it.
  function jobRequest(info, item) {
    var body = {
      TargetId: session.device.deviceId,
      ItemIds: [item.Id],
      ParentId: item.ParentId || item.AlbumId || '',
      UserId: info.UserId || '',
      UnwatchedOnly: false,
      SyncNewContent: false,
      Downloaded: false
    };
    if (item.MediaType) {
      body.ItemLimit = 1;
    }
    return body;
  }

  function startSync() {
    return post('nativeSync', { cmd: 'startSync' });
  }

  // Failed downloads a person asked to try again, by "serverId/itemId": what the page is doing
  // about each ("asking" the server, "asked" it, or "failed" to), until the native side says
  // something new of the item; "failure" is the reason it gave when asked and "since" when that
  // failure came, so that a new failure in the same words is news as well.
  var retries = {};
  // Failed items a person had tried again, by "serverId/itemId", until they arrive or go: a new
  // failure of one is said to be one, as a failure in the words of the one before would otherwise
  // show nothing of the attempt.
  var triedAgain = {};

  function itemKey(serverId, itemId) {
    return serverId + '/' + itemId;
  }

  // Makes the job for one item (or folder) and keeps it with what was asked for.
  function createJob(info, item) {
    return api.createSyncJob(info, jobRequest(info, item)).then(function (result) {
      var job = (result && result.Job) || {};
      var list = requested().filter(function (entry) { return !(entry.serverId === info.Id && entry.itemId === item.Id); });
      list.push({ serverId: info.Id, itemId: item.Id, name: item.Name || '', jobId: job.Id || null,
        status: 'Requested', at: Date.now() });
      recordServers([info.Id]);
      saveRequested(list);
    });
  }

  // Asks one server again for its chosen failed items: an item it still holds ready for this
  // device keeps its job, one it no longer does (the job deleted, the server restarted) gets a
  // new job.
  function askAgain(info, itemIds) {
    var settle = function (itemId, error) {
      var retry = retries[itemKey(info.Id, itemId)];
      if (!retry) {
        return;
      }
      if (error) {
        retry.phase = 'failed';
        retry.reason = (retry.failure ? retry.failure + '. ' : '') + 'Asking again did not work: ' + error.message;
      } else {
        retry.phase = 'asked';
      }
      changed();
    };
    return api.readySyncItems(info, session.device.deviceId).then(function (ready) {
      var offered = {};
      (Array.isArray(ready) ? ready : []).forEach(function (jobItem) {
        if (jobItem && jobItem.Item && typeof jobItem.Item.Id === 'string') {
          offered[jobItem.Item.Id] = true;
        }
      });
      return Promise.all(itemIds.map(function (itemId) {
        if (offered[itemId]) {
          settle(itemId, null);
          return null;
        }
        // Taken off the list meanwhile: nothing is asked for.
        return api.item(info, itemId).then(function (item) {
          return retries[itemKey(info.Id, itemId)] ? createJob(info, item) : null;
        })
          .then(function () { settle(itemId, null); }, function (error) { settle(itemId, error); });
      }));
    }, function (error) {
      itemIds.forEach(function (itemId) { settle(itemId, error); });
    });
  }

  // Tries the chosen failed downloads of signed-in servers again, then starts a sync run, which
  // fetches what the server offers. Until the native side reports, the entries say what was done.
  function retryWhere(isChosen) {
    var byServer = {};
    validStates().forEach(function (entry) {
      var id = itemKey(entry.serverId, entry.itemId);
      var info = entry.state === 'failed' ? session.server(entry.serverId) : null;
      if (!info || !info.AccessToken || !isChosen(entry) || (retries[id] && retries[id].phase !== 'failed')) {
        return;
      }
      retries[id] = { phase: 'asking', failure: entry.reason ? String(entry.reason) : '', since: entry.since };
      (byServer[entry.serverId] = byServer[entry.serverId] || []).push(entry.itemId);
    });
    var servers = Object.keys(byServer);
    if (!servers.length) {
      return Promise.resolve(startSync());
    }
    changed();
    return Promise.all(servers.map(function (serverId) {
      return askAgain(session.server(serverId), byServer[serverId]);
    })).then(startSync);
  }

  function retry(serverId, itemId) {
    return retryWhere(function (entry) { return entry.serverId === serverId && entry.itemId === itemId; });
  }

  function retryFailed() {
    return retryWhere(function () { return true; });
  }

  // A retry ends once the native side says something new of its item.
  function settleRetries() {
    var entryOf = function (id) {
      return validStates().filter(function (state) { return itemKey(state.serverId, state.itemId) === id; })[0];
    };
    Object.keys(retries).forEach(function (id) {
      var entry = entryOf(id);
      if (!entry || entry.state !== 'failed' || String(entry.reason || '') !== retries[id].failure ||
          entry.since !== retries[id].since) {
        triedAgain[id] = true;
        delete retries[id];
      }
    });
    Object.keys(triedAgain).forEach(function (id) {
      var entry = entryOf(id);
      if (!entry || entry.state === 'done') {
        delete triedAgain[id];
      }
    });
  }

  // The states as the page shows them: the native side's, with what a retry did in place of its
  // old failure. A retry is never shown as progress.
  function shownStates() {
    return validStates().map(function (entry) {
      var id = itemKey(entry.serverId, entry.itemId);
      var retry = retries[id];
      if (!retry) {
        if (entry.state === 'failed' && triedAgain[id]) {
          var again = Object.assign({}, entry);
          again.again = true;
          return again;
        }
        return entry;
      }
      var shown = { serverId: entry.serverId, itemId: entry.itemId };
      if (retry.phase === 'failed') {
        shown.state = 'failed';
        shown.reason = retry.reason;
      } else {
        shown.state = retry.phase === 'asking' ? 'asking' : 'requested';
      }
      return shown;
    });
  }

  // Creates the job, then starts a sync run. Answers the text for the button.
  function request(info, item) {
    return createJob(info, item).then(function () {
      if (!startSync()) {
        throw new api.ApiError('Offline sync is not available in this build.', 0);
      }
      return 'Download requested';
    });
  }

  function next() {
    if (busy || !queue.length) {
      return;
    }
    busy = queue.shift();
    if (!post('localDatabase', { command: busy.command, args: busy.args })) {
      var failed = busy;
      busy = null;
      failed.resolve(failed.empty);
      next();
    }
  }

  function ask(command, args, callback, empty) {
    return new Promise(function (resolve) {
      queue.push({ command: command, args: args, callback: callback, empty: empty, resolve: resolve });
      next();
    });
  }

  function answered(callback, value) {
    if (busy && busy.callback === callback) {
      var done = busy;
      busy = null;
      done.resolve(value);
      next();
    }
  }

  // Servers whose downloads this device holds, with their names. Downloads outlive signing out and
  // forgetting a server, and the offline database is read one server at a time, so the page keeps
  // every server it has seen downloads of until they are taken off the device.
  function recordedServers() {
    try {
      var list = JSON.parse(localStorage.getItem(serversKey) || '[]');
      return Array.isArray(list) ? list.filter(function (entry) {
        return entry && typeof entry.Id === 'string' && entry.Id;
      }) : [];
    } catch (error) {
      return [];
    }
  }

  function recordServers(ids) {
    var list = recordedServers();
    var changedList = false;
    ids.forEach(function (id) {
      var known = session.server(id);
      var entry = list.filter(function (recorded) { return recorded.Id === id; })[0];
      if (!entry) {
        list.push({ Id: id, Name: known && known.Name ? known.Name : '' });
        changedList = true;
      } else if (known && known.Name && entry.Name !== known.Name) {
        entry.Name = known.Name;
        changedList = true;
      }
    });
    if (changedList) {
      store(serversKey, list);
    }
  }

  function serverName(id) {
    var known = session.server(id);
    if (known && known.Name) {
      return known.Name;
    }
    var entry = recordedServers().filter(function (recorded) { return recorded.Id === id; })[0];
    return entry ? entry.Name : '';
  }

  function validStates() {
    return itemStates.filter(function (entry) {
      return entry && typeof entry.serverId === 'string' && entry.serverId && typeof entry.itemId === 'string' &&
        entry.itemId;
    });
  }

  // Every server that may hold downloads: the known ones, the recorded ones, and those the native
  // side or a request names.
  function downloadServers() {
    var ids = [];
    var add = function (id) {
      if (typeof id === 'string' && id && ids.indexOf(id) < 0) {
        ids.push(id);
      }
    };
    requested().forEach(function (entry) { add(entry.serverId); });
    validStates().forEach(function (entry) { add(entry.serverId); });
    recordServers(ids);
    session.servers().forEach(function (info) { add(info.Id); });
    recordedServers().forEach(function (entry) { add(entry.Id); });
    return ids;
  }

  // Every downloaded item of every server that may hold some, signed in or not.
  function list() {
    return Promise.all(downloadServers().map(function (serverId) {
      return ask('getAllLibraryItems', [serverId], 'getAllLibraryItemsCallback', []).then(function (items) {
        items = Array.isArray(items) ? items : [];
        if (items.length) {
          recordServers([serverId]);
        }
        return items;
      });
    })).then(function (lists) {
      return Array.prototype.concat.apply([], lists);
    });
  }

  // The downloaded records of those of `ids` (items of one server) that are on this device, in
  // the order of `ids`.
  function downloadedOf(serverId, ids) {
    if (!ids.length) {
      return Promise.resolve([]);
    }
    return ask('getAllLibraryItems', [serverId], 'getAllLibraryItemsCallback', []).then(function (items) {
      var byId = {};
      (Array.isArray(items) ? items : []).forEach(function (record) {
        if (record && typeof record.ItemId === 'string' && typeof record.LocalPath === 'string') {
          byId[record.ItemId] = record;
        }
      });
      return ids.filter(function (id) { return byId[id]; }).map(function (id) { return byId[id]; });
    });
  }

  // The stored records of items of one server, downloaded or on their way, in the order of `ids`.
  function records(serverId, ids) {
    if (!ids.length) {
      return Promise.resolve([]);
    }
    return ask('getLibraryItemsByIds', [serverId, JSON.stringify(ids)], 'getLibraryItemsByIdsCallback', [])
      .then(function (items) { return Array.isArray(items) ? items : []; });
  }

  // The downloaded record of one item; null when it is not (yet) on this device.
  function downloaded(serverId, itemId) {
    return ask('getLibraryItem', [serverId, itemId], 'getLibraryItemCallback', null).then(function (record) {
      return record && typeof record === 'object' ? record : null;
    });
  }

  // What the native side last said of one item; null when it said nothing.
  function stateOf(serverId, itemId) {
    return shownStates().filter(function (entry) {
      return entry.serverId === serverId && entry.itemId === itemId;
    })[0] || null;
  }

  // Asks the native side for the state of every item it is moving; it answers through
  // LocalSync.onItemStates.
  function askStates() {
    return post('nativeSync', { cmd: 'itemStates' });
  }

  // What the lists depend on apart from running percentages: while it stays the same, the offline
  // database need not be read again.
  function listKey() {
    return JSON.stringify([storeVersion, progress.count, progress.finished, progress.failures.length,
      requested().map(function (entry) { return entry.serverId + '/' + entry.itemId; }),
      validStates().map(function (entry) { return entry.serverId + '/' + entry.itemId + '/' + entry.state; })]);
  }

  // A signed-in server that still knows the job drops it, so that the next sync does not bring the
  // item back; a server that has forgotten it, or cannot be reached, changes nothing here.
  function cancelJobs(entries) {
    entries.forEach(function (entry) {
      var info = session.server(entry.serverId);
      if (entry.jobId !== null && entry.jobId !== undefined && info && info.AccessToken) {
        api.cancelSyncJob(info, entry.jobId).catch(function () {});
      }
    });
  }

  function deleteItem(serverId, itemId) {
    post('localDatabase', { command: 'deleteLibraryItem', args: [serverId, itemId] });
  }

  function forgetItems(isGone) {
    var all = requested();
    cancelJobs(all.filter(isGone));
    itemStates = itemStates.filter(function (entry) { return !(entry && isGone(entry)); });
    settleRetries();
    storeVersion++;
    saveRequested(all.filter(function (entry) { return !isGone(entry); }));
  }

  function remove(localItem) {
    deleteItem(localItem.ServerId, localItem.ItemId);
    forgetItems(function (entry) {
      return entry.serverId === localItem.ServerId && entry.itemId === localItem.ItemId;
    });
  }

  // Takes an item that is still on its way off the list, whether or not its server still knows the
  // job: the native side stops its transfer and drops its partial file.
  function cancel(serverId, itemId) {
    deleteItem(serverId, itemId);
    forgetItems(function (entry) { return entry.serverId === serverId && entry.itemId === itemId; });
  }

  function itemsOfServer(serverId) {
    return ask('getAllLibraryItems', [serverId], 'getAllLibraryItemsCallback', []).then(function (items) {
      var ids = [];
      var add = function (id) {
        if (typeof id === 'string' && id && ids.indexOf(id) < 0) {
          ids.push(id);
        }
      };
      (Array.isArray(items) ? items : []).forEach(function (item) { add(item && item.ItemId); });
      validStates().forEach(function (entry) {
        if (entry.serverId === serverId) {
          add(entry.itemId);
        }
      });
      requested().forEach(function (entry) {
        if (entry.serverId === serverId) {
          add(entry.itemId);
        }
      });
      return ids;
    });
  }

  // Whether a server has anything on this device or on its way; one that has stays recorded, so
  // that its downloads stay listed when it is signed out of.
  function hasDownloads(serverId) {
    return itemsOfServer(serverId).then(function (ids) {
      if (ids.length) {
        recordServers([serverId]);
      }
      return ids.length > 0;
    });
  }

  // Takes every download of a server off this device, with its files: finished ones and those on
  // their way.
  function removeServer(serverId) {
    return itemsOfServer(serverId).then(function (ids) {
      ids.forEach(function (itemId) { deleteItem(serverId, itemId); });
      store(serversKey, recordedServers().filter(function (entry) { return entry.Id !== serverId; }));
      forgetItems(function (entry) { return entry.serverId === serverId; });
    });
  }

  function start() {
    ['getAllLibraryItemsCallback', 'getLibraryItemCallback', 'getLibraryItemsByIdsCallback'].forEach(function (name) {
      AppHost.on(name, function (args) { answered(name, args[0]); });
    });
    window.LocalSync = {
      onProgress: function (count, finished, percent) {
        progress.count = count;
        progress.finished = finished;
        progress.percent = percent;
        changed();
      },
      onItemStates: function (list) {
        itemStates = Array.isArray(list) ? list : [];
        settleRetries();
        changed();
      }
    };
    window.onBackgroundDownloadComplete = function () { storeVersion++; changed(); };
    window.onFileTransferComplete = function () { storeVersion++; changed(); };
    window.onBackgroundDownloadFailed = function (failure) {
      progress.failures.push(String(failure && failure.path ? failure.path : ''));
      changed();
    };
    // Downloads show their progress only when the native side is asked to report it.
    post('appSettings', { key: 'downloadProgressEnabled', value: 'true' });
  }

  return {
    start: start,
    restore: restore,
    jobRequest: jobRequest,
    request: request,
    requested: requested,
    list: list,
    records: records,
    downloaded: downloaded,
    downloadedOf: downloadedOf,
    remove: remove,
    cancel: cancel,
    hasDownloads: hasDownloads,
    removeServer: removeServer,
    serverName: serverName,
    stateOf: stateOf,
    askStates: askStates,
    listKey: listKey,
    startSync: startSync,
    retry: retry,
    retryFailed: retryFailed,
    progress: progress,
    itemStates: shownStates,
    onChange: onChange
  };
});
