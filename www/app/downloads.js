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

  function requested() {
    try {
      var list = JSON.parse(localStorage.getItem(requestedKey) || '[]');
      return Array.isArray(list) ? list : [];
    } catch (error) {
      return [];
    }
  }

  function saveRequested(list) {
    localStorage.setItem(requestedKey, JSON.stringify(list.slice(-200)));
    changed();
  }

  function changed() {
    listeners.forEach(function (listener) { listener(); });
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

  // Creates the job, then starts a sync run. Answers the text for the button.
  function request(info, item) {
    return api.createSyncJob(info, jobRequest(info, item)).then(function (result) {
      var job = (result && result.Job) || {};
      var list = requested().filter(function (entry) { return !(entry.serverId === info.Id && entry.itemId === item.Id); });
      list.push({ serverId: info.Id, itemId: item.Id, name: item.Name || '', jobId: job.Id || null,
        status: 'Requested', at: Date.now() });
      saveRequested(list);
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

  // Every downloaded item of every known server.
  function list() {
    var servers = session.servers();
    return Promise.all(servers.map(function (info) {
      return ask('getAllLibraryItems', [info.Id], 'getAllLibraryItemsCallback', []).then(function (items) {
        return Array.isArray(items) ? items : [];
      });
    })).then(function (lists) {
      return Array.prototype.concat.apply([], lists);
    });
  }

  function remove(localItem) {
    post('localDatabase', { command: 'deleteLibraryItem', args: [localItem.ServerId, localItem.ItemId] });
    saveRequested(requested().filter(function (entry) {
      return !(entry.serverId === localItem.ServerId && entry.itemId === localItem.ItemId);
    }));
  }

  function start() {
    AppHost.on('getAllLibraryItemsCallback', function (args) { answered('getAllLibraryItemsCallback', args[0]); });
    window.LocalSync = {
      onProgress: function (count, finished, percent) {
        progress.count = count;
        progress.finished = finished;
        progress.percent = percent;
        changed();
      },
      onItemStates: function (list) { itemStates = Array.isArray(list) ? list : []; changed(); }
    };
    window.onBackgroundDownloadComplete = function () { changed(); };
    window.onFileTransferComplete = function () { changed(); };
    window.onBackgroundDownloadFailed = function (failure) {
      progress.failures.push(String(failure && failure.path ? failure.path : ''));
      changed();
    };
    // Downloads show their progress only when the native side is asked to report it.
    post('appSettings', { key: 'downloadProgressEnabled', value: 'true' });
  }

  return {
    start: start,
    jobRequest: jobRequest,
    request: request,
    requested: requested,
    list: list,
    remove: remove,
    startSync: startSync,
    progress: progress,
    itemStates: function () { return itemStates; },
    onChange: function (listener) { listeners.push(listener); }
  };
});
