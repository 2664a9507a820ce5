// Settings the page may change ("appSettings"), and who we are.
define('views/settings', ['dom', 'session', 'router'], function (dom, session, router) {
  'use strict';

  var el = dom.el;
  var post = window.NativeBridge.post;
  var storageKey = 'quro.settings';
  var defaults = {
    subtitleSize: 'normal', subtitleColor: '#FFFFFF', subtitleBackground: 'transparent',
    syncOnlyOnWifi: 'true', skipForwardLength: '10000', skipBackLength: '10000',
    cameraUploadServers: '', cameraUploadFolders: '', cameraUploadOnlyOnWifi: 'true'
  };
  var cameraKeys = ['cameraUploadServers', 'cameraUploadFolders', 'cameraUploadOnlyOnWifi'];

  // Heard once for the page's life; the message goes to the view on screen, if it is this one.
  AppHost.on('appSettingsNotSaved', function (failure) {
    var status = document.getElementById('settingsNotSaved');
    if (status) {
      status.textContent = 'Your change could not be saved (' + failure.reason + '). It holds until Quro closes.';
    }
  });

  function read() {
    var values = {};
    var stored = {};
    try { stored = JSON.parse(localStorage.getItem(storageKey) || '{}') || {}; } catch (error) { stored = {}; }
    Object.keys(defaults).forEach(function (key) {
      values[key] = typeof stored[key] === 'string' ? stored[key] : defaults[key];
    });
    return values;
  }

  // The page's storage belongs to its origin, which moves with the loopback port; the native
  // settings do not, so they hold the truth and the page's copy follows them at start.
  function restore() {
    return AppHost.appSettings().then(function (stored) {
      var values = read();
      var text = function (key) { return typeof stored[key] === 'string' ? stored[key] : null; };
      ['syncOnlyOnWifi', 'skipForwardLength', 'skipBackLength'].concat(cameraKeys).forEach(function (key) {
        if (text(key) !== null) {
          values[key] = text(key);
        }
      });
      var appearance = null;
      try { appearance = JSON.parse(text('localplayersubtitleappearance3') || 'null'); } catch (error) { appearance = null; }
      if (appearance && typeof appearance === 'object') {
        [['textSize', 'subtitleSize'], ['textColor', 'subtitleColor'], ['textBackground', 'subtitleBackground']]
          .forEach(function (pair) {
            if (typeof appearance[pair[0]] === 'string') {
              values[pair[1]] = appearance[pair[0]];
            }
          });
      }
      localStorage.setItem(storageKey, JSON.stringify(values));
    });
  }

  function write(values) {
    localStorage.setItem(storageKey, JSON.stringify(values));
    post('appSettings', { key: 'localplayersubtitleappearance3', value: JSON.stringify({
      textSize: values.subtitleSize, textColor: values.subtitleColor, textBackground: values.subtitleBackground,
      textBackgroundOpacity: values.subtitleBackground === 'transparent' ? 0 : 0.6, dropShadow: 'dropShadow',
      verticalPosition: -3 }) });
    post('appSettings', { key: 'syncOnlyOnWifi', value: values.syncOnlyOnWifi });
    post('appSettings', { key: 'skipForwardLength', value: values.skipForwardLength });
    post('appSettings', { key: 'skipBackLength', value: values.skipBackLength });
  }

  // Camera upload is on while a server is chosen; the native side reads the choice at each pass
  // and when the photo folder changes. The page shows the uploads' progress, so it asks for it.
  // A choice with a server asks for photo access and starts a pass at once.
  function writeCamera(values) {
    localStorage.setItem(storageKey, JSON.stringify(values));
    post('appSettings', { key: 'cameraUploadProgressEnabled', value: 'true' });
    cameraKeys.forEach(function (key) { post('appSettings', { key: key, value: values[key] }); });
    if (values.cameraUploadServers) {
      post('authorizePhoto');
      post('nativeSync', { cmd: 'startCameraUpload' });
    }
  }

  // The ids a stored list holds. Servers are separated by ","; folders, named after albums that may
  // hold any text, are a JSON array, once joined with "||" (still read).
  var serverList = {
    read: function (text) { return text ? text.split(',').filter(function (id) { return id !== ''; }) : []; },
    write: function (ids) { return ids.join(','); }
  };
  var folderList = {
    read: function (text) {
      if (!text) {
        return [];
      }
      if (text.charAt(0) === '[') {
        try {
          var ids = JSON.parse(text);
          if (Array.isArray(ids) && ids.every(function (id) { return typeof id === 'string'; })) {
            return ids;
          }
        } catch (error) { /* the earlier form */ }
      }
      return text.split('||').filter(function (id) { return id !== ''; });
    },
    write: function (ids) { return ids.length ? JSON.stringify(ids) : ''; }
  };

  function check(className, id, label, checked, onchange) {
    var box = el('input', { type: 'checkbox', checked: checked, className: className, dataset: { id: id },
      onchange: function () { onchange(box.checked); } });
    return el('label', { className: 'setting' }, [el('span', { text: label }), box]);
  }

  // Listeners it adds go into `held`, to be taken off as the view leaves.
  function cameraUpload(values, held) {
    var status = el('p', { id: 'cameraUploadStatus' });
    var showState = function () {
      status.textContent = serverList.read(values.cameraUploadServers).length
        ? 'On: photos and videos in the chosen folders are uploaded.' : 'Off: no server is chosen.';
    };
    var apply = function () {
      writeCamera(values);
      showState();
    };
    var change = function (key, list, id) {
      return function (checked) {
        var ids = list.read(values[key]).filter(function (known) { return known !== id; });
        if (checked) {
          ids.push(id);
        }
        values[key] = list.write(ids);
        apply();
      };
    };
    showState();
    var chosenServers = serverList.read(values.cameraUploadServers);
    var signedIn = session.servers().filter(function (info) { return !!info.AccessToken; });
    var servers = el('div', { id: 'cameraUploadServers' }, signedIn.length ? signedIn.map(function (info) {
      return check('camera-server', info.Id, info.Name || info.Id, chosenServers.indexOf(info.Id) >= 0,
        change('cameraUploadServers', serverList, info.Id));
    }) : el('p', { className: 'empty', text: 'Sign in to a server to upload to it.' }));

    var folders = el('div', { id: 'cameraUploadFolders' }, el('p', { className: 'empty', text: '\u2026' }));
    var render = function (list) {
      if (!document.body.contains(folders)) {
        return;
      }
      dom.clear(folders);
      if (!Array.isArray(list) || list.length === 0) {
        folders.appendChild(el('p', { className: 'empty', text: 'The photo folder cannot be read.' }));
        return;
      }
      var chosen = folderList.read(values.cameraUploadFolders);
      list.forEach(function (folder) {
        if (!folder || typeof folder.Id !== 'string') {
          return;
        }
        folders.appendChild(check('camera-folder', folder.Id, String(folder.Name || folder.Id),
          chosen.indexOf(folder.Id) >= 0, change('cameraUploadFolders', folderList, folder.Id)));
      });
    };
    held.push(AppHost.on('cameraUploadFolders', render));
    if (!post('nativeSync', { cmd: 'getCameraUploadFolders' })) {
      render([]);
    }

    held.push(AppHost.on('cameraUploadProgress', function (progress) {
      if (document.body.contains(status) && progress && progress.all > 0) {
        status.textContent = 'Sent ' + progress.completed + ' of ' + progress.all + ' (' +
          Math.round(Number(progress.percent) || 0) + ' %)';
      }
    }));
    return el('div', { className: 'camera-upload' }, [
      el('h3', { text: 'Upload to' }), servers,
      el('h3', { text: 'Folders' }), folders,
      choice('cameraUploadOnlyOnWifi', 'Upload', [['true', 'Only on unmetered networks'], ['false', 'On any network']],
        values.cameraUploadOnlyOnWifi, function (value) { values.cameraUploadOnlyOnWifi = value; apply(); }),
      status
    ]);
  }

  function choice(id, label, options, value, onchange) {
    var select = el('select', { id: id, onchange: function () { onchange(select.value); } },
      options.map(function (option) { return el('option', { value: option[0], text: option[1] }); }));
    select.value = value;
    return el('label', { className: 'setting' }, [el('span', { text: label }), select]);
  }

  // The stored certificate decisions ("trustDecisions"): listed, and forgotten one at a time so
  // that the next connection asks again. The page can only list and forget, never decide.
  function certificateDecisions(held) {
    var list = el('ul', { id: 'trustDecisions', className: 'trust-decisions' });
    var render = function (decisions) {
      if (!document.body.contains(list)) {
        return;
      }
      list.textContent = '';
      if (!Array.isArray(decisions) || decisions.length === 0) {
        list.appendChild(el('li', { className: 'empty', text: 'No decisions are stored.' }));
        return;
      }
      decisions.forEach(function (decision) {
        list.appendChild(el('li', { className: 'trust-decision' }, [
          el('div', { className: 'trust-text' }, [
            el('div', { className: 'trust-host', text: String(decision.host) }),
            el('div', { className: 'trust-subject', text: String(decision.subject || '') }),
            el('div', { className: 'trust-status', text: decision.trusted === true ? 'Trusted' : 'Refused' })
          ]),
          el('div', { className: 'actions' }, [dom.button('Forget', function () {
            post('trustDecisions', { action: 'forget', host: String(decision.host), key: String(decision.key) });
          }, 'forget-trust')])
        ]));
      });
    };
    held.push(AppHost.on('trustDecisions', render));
    if (!post('trustDecisions', { action: 'list' })) {
      list.appendChild(el('li', { className: 'empty', text: 'Certificate decisions are not available in this build.' }));
    }
    return list;
  }

  router.define('settings', function (root) {
    var values = read();
    var held = [];
    var set = function (key) {
      return function (value) { values[key] = value; write(values); };
    };
    var about = el('dl', { className: 'about' });
    [['App', AppHost.appDisplayName()], ['Version', AppHost.appVersion()], ['Device', AppHost.deviceName()]]
      .forEach(function (pair) {
        var value = el('dd', { text: '\u2026' });
        about.appendChild(el('dt', { text: pair[0] }));
        about.appendChild(value);
        pair[1].then(function (text) { value.textContent = text; });
      });
    var current = session.current();
    root.appendChild(el('div', { className: 'panel narrow' }, [
      el('h1', { text: 'Settings' }),
      el('p', { className: 'message error', id: 'settingsNotSaved', role: 'alert' }),
      el('h2', { text: 'Subtitles' }),
      choice('subtitleSize', 'Text size', [['smaller', 'Smaller'], ['small', 'Small'], ['normal', 'Normal'],
        ['large', 'Large'], ['larger', 'Larger'], ['extralarge', 'Extra large']], values.subtitleSize,
        set('subtitleSize')),
      choice('subtitleColor', 'Text colour', [['#FFFFFF', 'White'], ['#FFFF00', 'Yellow'], ['#00FFFF', 'Cyan']],
        values.subtitleColor, set('subtitleColor')),
      choice('subtitleBackground', 'Background', [['transparent', 'None'], ['#000000', 'Black']],
        values.subtitleBackground, set('subtitleBackground')),
      el('h2', { text: 'Playback and downloads' }),
      choice('skipForwardLength', 'Skip forward', [['10000', '10 s'], ['30000', '30 s'], ['60000', '60 s']],
        values.skipForwardLength, set('skipForwardLength')),
      choice('skipBackLength', 'Skip back', [['5000', '5 s'], ['10000', '10 s'], ['30000', '30 s']],
        values.skipBackLength, set('skipBackLength')),
      choice('syncOnlyOnWifi', 'Download', [['true', 'Only on unmetered networks'], ['false', 'On any network']],
        values.syncOnlyOnWifi, set('syncOnlyOnWifi')),
      el('h2', { text: 'Camera upload' }),
      cameraUpload(values, held),
      el('h2', { text: 'Account' }),
      current ? el('p', { text: (current.UserName ? current.UserName + ' on ' : '') + (current.Name || '') }) : null,
      el('div', { className: 'actions' }, [
        current ? dom.button('Sign out', function () {
          window.QuroApp.signOut();
        }, 'sign-out') : null,
        dom.button('Servers', function () { router.go('connect'); })
      ]),
      el('h2', { text: 'Server certificates' }),
      certificateDecisions(held),
      el('h2', { text: 'About' }),
      about
    ]));
    var signOut = root.querySelector('.sign-out');
    if (signOut) {
      signOut.id = 'signOut';
    }
    return { leave: function () { held.forEach(function (stop) { stop(); }); } };
  });

  return { read: read, restore: restore };
});
