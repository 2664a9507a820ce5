// Starts the web client: the device's identity, the top bar, the views, and the roads in from the
// native side (item links, quick actions, opened URLs, a 401 from the server, going offline).
define('main', ['dom', 'util', 'session', 'api', 'router', 'player', 'downloads', 'dialog', 'navigation', 'tips',
  'views/connect', 'views/settings', 'views/home', 'views/library', 'views/item', 'views/search', 'views/downloads'],
function (dom, util, session, api, router, player, downloads, dialog, navigation, tips, connect, settings) {
  'use strict';

  var el = dom.el;
  var post = window.NativeBridge.post;
  var kIdentityWaitMs = 3000;
  var needsServer = { home: true, library: true, item: true, search: true };

  function isOffline() {
    return navigator.onLine === false || (navigator.connection && navigator.connection.type === 'none');
  }

  // Asks first. A server with downloads also asks whether they stay on this device, where they
  // play without it (they stay unless the person says otherwise); taking them off deletes their files.
  function signOut() {
    var info = session.current();
    if (!info) {
      return Promise.resolve(false);
    }
    var name = info.Name || 'this server';
    var hasDownloads = false;
    return downloads.hasDownloads(info.Id).then(function (has) {
      hasDownloads = has;
      return dialog.ask({
        title: 'Sign out of ' + name + '?',
        text: has ? 'Downloaded items can stay on this device and play while you are signed out.'
          : 'You can sign in again at any time.',
        confirm: 'Sign out',
        choice: has ? { label: 'Keep the downloads from ' + name, checked: true } : null
      });
    }).then(function (answer) {
      if (!answer) {
        return false;
      }
      return (hasDownloads && !answer.checked ? downloads.removeServer(info.Id) : Promise.resolve()).then(function () {
        api.logout(info);
        // The server stays among the known ones, signed out: one click signs in again.
        session.signOut(info.Id);
        router.go('connect');
        return true;
      });
    });
  }

  function topBar() {
    // Who is signed in where; it leads to the servers, to choose another.
    var serverName = el('a', { className: 'server-label', id: 'serverLabel', href: '#/connect' });
    // The keys show beside the links while Alt is held: a tooltip would cover the view below.
    var nav = function (label, path, key) {
      return el('a', { className: 'nav', href: '#/' + path, 'aria-keyshortcuts': key,
        dataset: { view: path } }, [label, el('span', { className: 'key-hint', 'aria-hidden': 'true', text: key })]);
    };
    var bar = el('header', { id: 'topBar' }, [
      el('a', { className: 'brand', href: '#/home', text: 'Quro' }),
      nav('Home', 'home', 'Alt+1'), nav('Search', 'search', 'Alt+2'), nav('Downloads', 'downloads', 'Alt+3'),
      nav('Settings', 'settings', 'Alt+4'),
      el('span', { className: 'spacer' }),
      serverName
    ]);
    var showServer = function () {
      var info = session.current();
      if (info && !info.AccessToken) {
        info = null;
      }
      dom.clear(serverName);
      if (info) {
        if (info.UserName) {
          serverName.appendChild(el('span', { className: 'server-user', text: info.UserName }));
        }
        serverName.appendChild(el('span', { className: 'server-name',
          text: (info.UserName ? ' \u00b7 ' : '') + (info.Name || '') }));
      }
      // The whole text where the label has no room for it.
      serverName.dataset.tip = serverName.textContent;
      serverName.setAttribute('aria-label', info ? 'Signed in' + (info.UserName ? ' as ' + info.UserName : '') +
        ' on ' + (info.Name || 'a server') + ': choose another server' : 'Choose a server');
      serverName.hidden = !info;
    };
    session.onChange(showServer);
    showServer();
    window.addEventListener('quro-view', function (event) {
      Array.prototype.forEach.call(bar.querySelectorAll('.nav'), function (link) {
        link.classList.toggle('active', link.dataset.view === event.detail.name);
      });
    });
    document.addEventListener('keydown', function (event) {
      var targets = { '1': 'home', '2': 'search', '3': 'downloads', '4': 'settings' };
      if (event.altKey && targets[event.key]) {
        event.preventDefault();
        router.go(targets[event.key]);
      } else if (event.key === '/' && !player.state.mode && !/INPUT|TEXTAREA|SELECT/.test(event.target.tagName)) {
        event.preventDefault();
        router.go('search');
      }
      document.body.classList.toggle('show-keys', event.key === 'Alt');
    });
    var hideKeys = function () { document.body.classList.remove('show-keys'); };
    document.addEventListener('keyup', hideKeys);
    window.addEventListener('blur', hideKeys);
    return bar;
  }

  // Views that need a signed-in server send the user where one is made; offline, to Downloads.
  function guard(route) {
    if (!needsServer[route.name]) {
      return null;
    }
    var info = session.current();
    if (info && info.AccessToken && info.UserId) {
      return null;
    }
    if (isOffline()) {
      return '#/downloads';
    }
    return info ? '#/signin/' + encodeURIComponent(info.Id) : '#/connect';
  }

  function identity() {
    var wait = function (promise, fallback) {
      return Promise.race([promise, new Promise(function (resolve) {
        setTimeout(function () { resolve(fallback); }, kIdentityWaitMs);
      })]);
    };
    return Promise.all([wait(AppHost.appName(), 'Quro'), wait(AppHost.appVersion(), ''),
      wait(AppHost.deviceId(), ''), wait(AppHost.deviceName(), ''), wait(session.restore(), null),
      wait(settings.restore(), null), wait(downloads.restore(), null)]).then(function (values) {
      session.device.appName = values[0];
      session.device.appVersion = values[1];
      session.device.deviceId = values[2];
      session.device.deviceName = values[3];
    });
  }

  function start() {
    var root = el('main', { id: 'view' });
    document.body.appendChild(topBar());
    document.body.appendChild(root);
    document.body.appendChild(el('div', { id: 'toast', role: 'alert', hidden: true }));
    document.getElementById('toast').hidden = true;
    player.start();
    downloads.start();
    navigation.start();
    tips.start();

    api.onUnauthorized(function (info) {
      session.signOut(info.Id);
      router.go('signin/' + encodeURIComponent(info.Id) + '?reason=' +
        encodeURIComponent('Your session on ' + (info.Name || 'the server') + ' has ended. Sign in again.'));
    });
    AppHost.on('showItem', function (link) { router.showItem(link.itemId, link.serverId); });
    AppHost.on('shortcut', function (id) { router.execute(id); });
    // A link shows its item: the video player over the view (one whose stream no longer comes, say)
    // would hide it, so the link ends that player as its Back does.
    AppHost.on('openURL', function (url) {
      if (util.parseItemLink(url) && player.state.mode === 'video') {
        player.stop();
      }
      router.openURL(url);
    });

    // The quick actions the application offers; choosing one comes back through AppShortcuts.
    post('shortcuts', { shortcuts: JSON.stringify([
      { Id: 'library', Label: 'Library', LongLabel: 'Open the library' },
      { Id: 'search', Label: 'Search', LongLabel: 'Search the library' },
      { Id: 'downloads', Label: 'Downloads', LongLabel: 'Play what is downloaded' }
    ]) });
    AppHost.on('wolStatus', function (status) {
      player.say(status && status.success ? 'Wake-up sent.' : 'The wake-up could not be sent.');
    });
    AppHost.on('networkChanged', function () {
      if (isOffline() && needsServer[router.current().name]) {
        player.say('You are offline: downloaded items still play.');
        router.go('downloads');
      }
    });

    var params = new URLSearchParams(location.search);
    identity().then(function () {
      if (params.get('start')) {
        location.replace('#/' + ({ downloads: 'downloads', search: 'search', settings: 'settings' }[params.get('start')] ||
          'home'));
      } else if (!location.hash || location.hash === '#' || location.hash === '#/') {
        location.replace(isOffline() ? '#/downloads' : session.current() ? '#/home' : '#/connect');
      }
      router.start(root, guard);
      document.body.classList.add('ready');
    });
  }

  window.QuroApp = { signOut: signOut, router: router, player: player, session: session, downloads: downloads };
  return { start: start };
});

require(['main'], function (main) { main.start(); });
