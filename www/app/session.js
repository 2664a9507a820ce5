// The servers this page knows, which one is current, and the device's identity. Kept in local
// storage so that the next start opens signed in; every change is handed to the native side
// ("nativeCredentials") so that sync and the companions know the same servers.
define('session', ['util'], function (util) {
  'use strict';

  var storageKey = 'quro.credentials';
  var post = window.NativeBridge.post;
  var listeners = [];
  var device = { appName: '', appVersion: '', deviceId: '', deviceName: '' };

  function read() {
    try {
      var stored = JSON.parse(localStorage.getItem(storageKey) || '{}');
      return {
        Servers: Array.isArray(stored.Servers) ? stored.Servers : [],
        CurrentServerId: typeof stored.CurrentServerId === 'string' ? stored.CurrentServerId : null
      };
    } catch (error) {
      return { Servers: [], CurrentServerId: null };
    }
  }

  var state = read();

  // Only the fields the native credentials carry, for each server.
  function nativeCredentials() {
    return {
      Servers: state.Servers.map(function (server) {
        var copy = { Id: server.Id, Name: server.Name };
        ['AccessToken', 'LastConnectionMode', 'LocalAddress', 'ManualAddress', 'RemoteAddress', 'UserId', 'UserName',
         'DateLastAccessed'].forEach(function (key) {
          if (server[key] !== undefined && server[key] !== null) {
            copy[key] = server[key];
          }
        });
        return copy;
      })
    };
  }

  function save() {
    localStorage.setItem(storageKey, JSON.stringify(state));
    post('nativeCredentials', { data: JSON.stringify(nativeCredentials()) });
    listeners.forEach(function (listener) { listener(); });
  }

  function servers() { return state.Servers.slice(); }

  function server(id) {
    for (var i = 0; i < state.Servers.length; i++) {
      if (state.Servers[i].Id === id) {
        return state.Servers[i];
      }
    }
    return null;
  }

  function current() {
    return state.CurrentServerId ? server(state.CurrentServerId) : null;
  }

  function address(info) {
    return info ? info.ManualAddress || info.LocalAddress || info.RemoteAddress || '' : '';
  }

  var addressKeys = ['LocalAddress', 'ManualAddress', 'RemoteAddress'];

  function addressesOf(info) {
    return addressKeys.map(function (key) { return info[key]; }).filter(function (text) { return !!text; });
  }

  // Whether `info` names an address that the signed-in `known` was not signed in at.
  function bringsNewAddress(known, info) {
    var held = addressesOf(known);
    return addressesOf(info).some(function (text) { return held.indexOf(text) < 0; });
  }

  // The address being added, to be signed in at; kept apart from the stored servers until then.
  var pending = null;

  // Adds or updates a server found at an address and makes it current; answers what to sign in
  // at. Anyone can answer with a known server's Id, so a server holding a token keeps it with the
  // addresses it was signed in at: another address under its Id is only offered for a sign-in of
  // its own, and nothing stored changes unless that sign-in succeeds.
  function remember(info) {
    var existing = server(info.Id);
    var offered = JSON.parse(JSON.stringify(info));
    delete offered.AccessToken;
    delete offered.UserId;
    if (existing && existing.AccessToken && bringsNewAddress(existing, offered)) {
      pending = offered;
      return offered;
    }
    var merged = existing || {};
    Object.keys(offered).forEach(function (key) { merged[key] = offered[key]; });
    merged.DateLastAccessed = Date.now();
    if (!existing) {
      state.Servers.push(merged);
    }
    state.CurrentServerId = merged.Id;
    pending = existing && existing.AccessToken ? null : offered;
    save();
    return merged;
  }

  // What a sign-in for the server `id` goes to: the address just added for it, else the stored one.
  function signInTarget(id) {
    return pending && pending.Id === id ? pending : server(id);
  }

  // Whether signing in at `target` moves a sign-in away from other addresses of its server.
  function movesSignIn(target) {
    var existing = server(target.Id);
    return !!(existing && existing !== target && existing.AccessToken && bringsNewAddress(existing, target));
  }

  // Keeps the token of a sign-in at `target` with the one address it was given at, and makes the
  // server current. Other addresses of that server are dropped: the token was not given to them.
  function signedIn(target, token, userId, userName) {
    var signedAt = address(target);
    var signedAtKey = addressKeys.filter(function (key) { return target[key] === signedAt; })[0];
    var existing = server(target.Id);
    // A server may answer a sign-in at its new address with the token it gave before. The native
    // side never moves a token it holds to another address, so it first hears the old sign-in end.
    if (existing && existing.AccessToken && bringsNewAddress(existing, target)) {
      delete existing.AccessToken;
      post('nativeCredentials', { data: JSON.stringify(nativeCredentials()) });
    }
    var record = existing || { Id: target.Id };
    Object.keys(target).forEach(function (key) {
      if (addressKeys.indexOf(key) < 0) {
        record[key] = target[key];
      }
    });
    addressKeys.forEach(function (key) { delete record[key]; });
    if (signedAtKey) {
      record[signedAtKey] = signedAt;
    }
    record.AccessToken = token;
    record.UserId = userId;
    record.UserName = userName;
    record.DateLastAccessed = Date.now();
    if (!existing) {
      state.Servers.push(record);
    }
    state.CurrentServerId = record.Id;
    pending = null;
    save();
    return record;
  }

  function setCurrent(id) {
    pending = null;
    if (server(id)) {
      state.CurrentServerId = id;
      save();
      return true;
    }
    return false;
  }

  // Drops the token: the server stays known, signed out.
  function signOut(id) {
    var info = server(id);
    if (info) {
      delete info.AccessToken;
      delete info.UserId;
      save();
    }
  }

  // Forgets a server altogether.
  function forget(id) {
    pending = null;
    state.Servers = state.Servers.filter(function (info) { return info.Id !== id; });
    if (state.CurrentServerId === id) {
      state.CurrentServerId = state.Servers.length ? state.Servers[0].Id : null;
    }
    save();
  }

  // The native side holds the same servers and tokens (every change is handed over). The page's
  // storage is kept per origin, and the origin moves with the loopback port, so at start the page
  // takes back what it lacks: servers it does not know, and anything newer than its own copy.
  function merge(credentials) {
    if (!credentials || !Array.isArray(credentials.Servers)) {
      return;
    }
    var changed = false;
    credentials.Servers.forEach(function (held) {
      if (!held || typeof held.Id !== 'string' || !held.Id) {
        return;
      }
      var known = server(held.Id);
      if (!known) {
        state.Servers.push(JSON.parse(JSON.stringify(held)));
        changed = true;
      } else if ((Number(held.DateLastAccessed) || 0) > (Number(known.DateLastAccessed) || 0)) {
        // The same token never moves to an address it was not given at.
        var keepsAddresses = known.AccessToken && held.AccessToken === known.AccessToken && bringsNewAddress(known, held);
        Object.keys(held).forEach(function (key) {
          if (!(keepsAddresses && addressKeys.indexOf(key) >= 0)) {
            known[key] = held[key];
          }
        });
        ['AccessToken', 'UserId'].forEach(function (key) {
          if (held[key] === undefined) {
            delete known[key];
          }
        });
        changed = true;
      }
    });
    if (!current() && state.Servers.length) {
      state.CurrentServerId = state.Servers.slice().sort(function (a, b) {
        return (Number(b.DateLastAccessed) || 0) - (Number(a.DateLastAccessed) || 0);
      })[0].Id;
      changed = true;
    }
    if (changed) {
      save();
    }
  }

  // Resolves once the native side's servers are merged in, or at once without a native side.
  function restore() {
    return new Promise(function (resolve) {
      AppHost.on('nativeCredentials', function (credentials) {
        merge(credentials);
        resolve();
      });
      if (!post('nativeCredentials', { command: 'read' })) {
        resolve();
      }
    });
  }

  function authorization(info) {
    return util.authorizationValue(device, info ? info.AccessToken : '');
  }

  return {
    device: device,
    servers: servers,
    server: server,
    current: current,
    address: address,
    remember: remember,
    signInTarget: signInTarget,
    movesSignIn: movesSignIn,
    signedIn: signedIn,
    setCurrent: setCurrent,
    signOut: signOut,
    forget: forget,
    restore: restore,
    authorization: authorization,
    onChange: function (listener) { listeners.push(listener); }
  };
});
