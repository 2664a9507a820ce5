// Everything the native side calls in the page, and the "appHostLoaded" message once it stands.
(function () {
  'use strict';

  var post = window.NativeBridge.post;

  // A value the native side sends later, through one of the resolve functions below.
  function deferred() {
    var result = {};
    result.promise = new Promise(function (resolve) { result.resolve = resolve; });
    return result;
  }

  var values = {
    appVersion: deferred(),
    deviceId: deferred(),
    deviceName: deferred(),
    appName: deferred(),
    appDisplayName: deferred(),
    fcmToken: deferred()
  };

  var appSettingsRead = null;
  var listeners = {};
  function emit(name, detail) {
    (listeners[name] || []).slice().forEach(function (listener) {
      try { listener(detail); } catch (error) { reportError(error); }
    });
  }
  // Answers what takes the listener off again: a view takes its own off as it leaves, or every
  // visit would leave one behind, holding the view's elements.
  function on(name, listener) {
    var list = (listeners[name] = listeners[name] || []);
    list.push(listener);
    return function () {
      var at = list.indexOf(listener);
      if (at >= 0) {
        list.splice(at, 1);
      }
    };
  }

  // Requests the web client answers (a play request); ones that come before it stands wait for it.
  var providers = {};
  var waitingRequests = {};
  function request(name, detail) {
    if (providers[name]) {
      return providers[name](detail);
    }
    (waitingRequests[name] = waitingRequests[name] || []).push(detail);
  }
  function provide(name, handler) {
    providers[name] = handler;
    (waitingRequests[name] || []).splice(0).forEach(function (detail) {
      try { handler(detail); } catch (error) { reportError(error); }
    });
  }

  function reportError(error) {
    post('errorHandler', { error: String(error && error.stack ? error.stack : error) });
  }
  window.addEventListener('error', function (event) { reportError(event.error || event.message); });

  window.AppHost = {
    init: {
      resolveAppVersion: function (value) { values.appVersion.resolve(value); },
      resolveDeviceId: function (value) { values.deviceId.resolve(value); },
      resolveDeviceName: function (value) { values.deviceName.resolve(value); },
      resolveAppName: function (value) { values.appName.resolve(value); },
      resolveAppDisplayName: function (value) { values.appDisplayName.resolve(value); }
    },
    resolveFcmToken: function (token) { values.fcmToken.resolve(token); },
    onNativeEvent: function (name) { emit('nativeEvent', name); },
    onNetworkChanged: function () { emit('networkChanged', navigator.connection); },
    onPushTokenChanged: function (token) { emit('pushTokenChanged', token); },
    // The answer to "nativeCredentials" {command: 'read'}: the servers the native side holds.
    onNativeCredentials: function (credentials) { emit('nativeCredentials', credentials); },
    // The answer to "appSettings" {command: 'read'}: the settings the page keeps on the native side.
    onAppSettings: function (values) { emit('appSettings', values); },
    // A change to the setting `key` could not be saved (`reason`); it holds until the app closes.
    onAppSettingsNotSaved: function (key, reason) {
      emit('appSettingsNotSaved', { key: String(key), reason: String(reason) });
    },
    // A request to `host` failed for its certificate; the user trusted it (the page may retry) or not.
    onCertificateDecision: function (host, accepted) {
      emit('certificateDecision', { host: String(host), accepted: accepted === true });
    },
    // The native side asks the user about the certificate of `host`; its decision follows.
    onCertificateQuestion: function (host) { emit('certificateQuestion', { host: String(host) }); },
    // The answer to "trustDecisions": the stored certificate decisions.
    onTrustDecisions: function (decisions) { emit('trustDecisions', decisions); },

    // The settings the page keeps on the native side, read once: they outlast the page's origin.
    // An empty object without a native side.
    appSettings: function () {
      if (!appSettingsRead) {
        appSettingsRead = new Promise(function (resolve) {
          on('appSettings', function (stored) { resolve(stored && typeof stored === 'object' ? stored : {}); });
          if (!post('appSettings', { command: 'read' })) {
            resolve({});
          }
        });
      }
      return appSettingsRead;
    },
    appVersion: function () { return values.appVersion.promise; },
    deviceId: function () { return values.deviceId.promise; },
    deviceName: function () { return values.deviceName.promise; },
    // The name servers know the client by; a person reads `appDisplayName`.
    appName: function () { return values.appName.promise; },
    appDisplayName: function () { return values.appDisplayName.promise; },
    on: on,
    provide: provide
  };

  window.AppCloseHandler = { onAppClose: function () { emit('appClose'); } };

  // Push payloads; the page's server connection handling listens for them.
  window.ConnectionManager = {
    handleMessageReceived: function (payload) { emit('pushMessage', payload); }
  };

  window.AppShortcuts = {
    execute: function (id) { emit('shortcut', id); }
  };

  // Written by native scripts ("navigator.connection.type = ..."); WebKit has no such object.
  Object.defineProperty(navigator, 'connection', {
    value: { type: 'unknown', downlinkMax: Infinity },
    writable: true,
    configurable: true
  });

  window.fileExistsResult = function (result) { emit('fileExists', result); };
  window.fileSizeResult = function (result) { emit('fileSize', result); };
  window.createDirectoryResult = function (result) { emit('createDirectory', result); };
  window.onWolStatus = function (status) { emit('wolStatus', status); };

  // Answers of "serverDiscovery": the native side calls ServerDiscovery[callback](servers).
  window.ServerDiscovery = {
    onServersFound: function (servers) { emit('serversDiscovered', servers); },
    find: function (timeoutMs) {
      return post('serverDiscovery', { callback: 'onServersFound', timeoutMs: timeoutMs || 1000 });
    }
  };

  // Answers of "localDatabase", each matched to its request by the id it carries.
  var repositoryCallbacks = {};
  ['getAllLibraryItemsCallback', 'getLibraryItemCallback', 'getLibarytemTypesCallback',
   'getLibraryItemsByIdsCallback', 'getLibraryItemsByTypeCallback'].forEach(function (name) {
    repositoryCallbacks[name] = function () { emit(name, Array.prototype.slice.call(arguments)); };
  });
  // Comes before each answer while the offline database cannot be opened, with why.
  repositoryCallbacks.storeUnavailable = function (reason) { emit('offlineStoreUnavailable', String(reason)); };
  window.ItemRepositoryCallback = repositoryCallbacks;

  // The two functions named in the "backgroundFetch" configure message. A wake-up runs a sync pass
  // and ends the fetch with whether it ran (new data), not with a failure every time.
  window.onBackgroundFetch = function () {
    emit('backgroundFetch');
    var ran = !!post('nativeSync', { cmd: 'startSync' });
    post('backgroundFetch', { command: 'finish', result: ran });
  };
  window.onBackgroundFetchFailed = function () { emit('backgroundFetchFailed'); };

  window.CameraUpload = {
    onAvailableFoldersResult: function (folders) { emit('cameraUploadFolders', folders); },
    onProgress: function (all, completed, percent) {
      emit('cameraUploadProgress', { all: all, completed: completed, percent: percent });
    }
  };

  // The cast session's reports: receivers found and lost, session events, volume, receiver messages.
  function castReport(name) {
    return function () { emit('chromecast', { name: name, args: Array.prototype.slice.call(arguments) }); };
  }
  window.Chromecast = {};
  ['getTargetsResponse', 'deviceRemoved', 'onSessionEvent', 'onDisconnectWithError', 'onDeviceVolumeChanged',
   'onMessageReceived'].forEach(function (name) { window.Chromecast[name] = castReport(name); });

  // Media keys and the desktop's controls while something else than the native player plays, and
  // their next and previous while it plays a video, which the page's player takes as its own.
  var mediaSession = navigator.mediaSession || {};
  mediaSession.onRemoteEvent = function (name) { emit('remoteEvent', name); };
  if (!navigator.mediaSession) {
    Object.defineProperty(navigator, 'mediaSession', { value: mediaSession, configurable: true });
  }
  // The function lives on the engine's wrapper of navigator.mediaSession, which the engine may
  // collect (and hand out a new one without it) once nothing of ours holds it.
  window.AppHost.mediaSession = mediaSession;

  // The page's own player objects, addressed by the native player's events.
  function playerObject(name) {
    var player = {
      onPropertyChange: function (property, value) { emit(name, { property: property, value: value }); },
      onEvent: function (event, reason) { emit(name, { event: event, reason: reason }); },
      onCacheUpdate: function (start, end) { emit(name, { cacheStart: start, cacheEnd: end }); },
      notifyVolumeChange: function (level) { emit(name, { volume: level }); },
      onPlaylistChanged: function (items) { emit(name, { playlist: items }); },
      onPlaylistItemRemoved: function (id) { emit(name, { removed: id }); },
      onPlaylistItemMoved: function (id, index) { emit(name, { moved: id, index: index }); }
    };
    window[name] = player;
    return player;
  }

  define('playbackManager', function () {
    return {
      videoPlayer: playerObject('MpvVideoPlayer'),
      audioPlayer: playerObject('MpvAudioPlayer'),
      setPlaybackMode: function (isLocalPlayback, playerId) {
        return post('setPlaybackMode', { isLocalPlayback: !!isLocalPlayback, playerId: playerId || null });
      },
      // { serverId, ids, startPositionTicks }: plays those items of that server.
      play: function (options) { return request('play', options || {}); },
      setVolume: function (level) { emit('volume', level); },
      on: on
    };
  });

  define('appRouter', function () {
    return {
      showItem: function (itemId, serverId) { emit('showItem', { itemId: itemId, serverId: serverId }); },
      on: on
    };
  });

  // "deviceready" is sticky, as hosts of this kind make it: a listener added after it fired (the
  // native side adds one for opened links) runs at once.
  var deviceReady = false;
  var addEventListener = document.addEventListener;
  document.addEventListener = function (type, listener, options) {
    if (type === 'deviceready' && deviceReady) {
      setTimeout(function () {
        if (typeof listener === 'function') { listener.call(document, new Event('deviceready')); }
        else if (listener && typeof listener.handleEvent === 'function') { listener.handleEvent(new Event('deviceready')); }
      }, 0);
      return;
    }
    return addEventListener.call(document, type, listener, options);
  };

  window.handleOpenURL = function (url) { emit('openURL', url); };

  function start() {
    ['getAppVersion', 'getDeviceId', 'getDeviceName', 'getAppName', 'getAppDisplayName'].forEach(function (command) {
      post('deviceInfo', { command: command });
    });
    deviceReady = true;
    document.dispatchEvent(new Event('deviceready'));
    post('appHostLoaded');
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', start);
  } else {
    start();
  }
})();
