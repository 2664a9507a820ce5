// The start screen: who we are, and the servers this page knows.
(function () {
  'use strict';

  var storageKey = 'quro.credentials';

  function show(id, promise) {
    promise.then(function (value) { document.getElementById(id).textContent = value; });
  }

  function knownServers() {
    try {
      var credentials = JSON.parse(localStorage.getItem(storageKey) || '{}');
      return Array.isArray(credentials.Servers) ? credentials.Servers : [];
    } catch (error) {
      return [];
    }
  }

  function showServers(servers) {
    var list = document.getElementById('servers');
    list.textContent = '';
    if (!servers.length) {
      var empty = document.createElement('li');
      empty.className = 'empty';
      empty.textContent = 'No servers yet';
      list.appendChild(empty);
      return;
    }
    servers.forEach(function (server) {
      var item = document.createElement('li');
      var address = server.ManualAddress || server.LocalAddress || server.RemoteAddress || server.Address || '';
      item.textContent = (server.Name || server.Id || 'Server') + (address ? ' \u2014 ' + address : '');
      list.appendChild(item);
    });
  }

  show('appVersion', AppHost.appVersion());
  show('appName', AppHost.appName());
  show('deviceName', AppHost.deviceName());
  show('deviceId', AppHost.deviceId());
  showServers(knownServers());

  // Servers found on the local network are listed beside the known ones.
  AppHost.on('serversDiscovered', function (found) {
    showServers(knownServers().concat(Array.isArray(found) ? found : []));
  });
  var params = new URLSearchParams(location.search);
  if (params.get('start')) {
    document.getElementById('status').textContent = 'Started from shortcut ' + params.get('start');
  }
})();
