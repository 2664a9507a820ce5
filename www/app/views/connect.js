// Adding a server (found on the network or typed) and signing in to one.
define('views/connect', ['dom', 'util', 'api', 'session', 'router'], function (dom, util, api, session, router) {
  'use strict';

  var el = dom.el;
  var post = window.NativeBridge.post;

  function message(node, text, isError) {
    node.textContent = text || '';
    node.className = 'message' + (isError ? ' error' : '');
  }

  // The host name of an address as the native side names it: lower case, IPv6 without brackets.
  function hostOf(address) {
    try {
      return new URL(address).hostname.replace(/^\[|\]$/g, '').toLowerCase();
    } catch (error) {
      return '';
    }
  }

  // The address being added, and what the native side decided about its certificate meanwhile:
  // a request that failed for the certificate is asked about there, and tried again when trusted.
  // The page can hear the decision before the web view's network side holds it, so a try made at
  // once can fail the check again; it is decided again at once, and tried again a few times.
  var kTrustedTries = 3;
  var attempt = null;
  AppHost.on('certificateQuestion', function (question) {
    if (attempt && question && String(question.host).toLowerCase() === attempt.host && attempt.accepted === null) {
      attempt.asking = true;
      message(attempt.status, 'Waiting for your answer about the certificate of ' + attempt.host + '\u2026');
    }
  });
  AppHost.on('certificateDecision', function (decision) {
    if (attempt && decision && String(decision.host).toLowerCase() === attempt.host) {
      attempt.accepted = decision.accepted === true;
      if (attempt.failed) {
        attempt.settle();
      }
    }
  });

  // Probes an address, keeps the server and moves on to its sign-in.
  function addServer(address, mode, status, macAddress, trustedTries) {
    trustedTries = trustedTries || 0;
    var normalised = util.normaliseAddress(address);
    if (normalised.error) {
      message(status, normalised.error, true);
      return Promise.resolve();
    }
    message(status, 'Connecting\u2026');
    var current = { host: hostOf(normalised.address), accepted: null, failed: false, asking: false, status: status };
    current.settle = function () {
      if (attempt !== current) {
        return;
      }
      attempt = null;
      if (current.accepted && trustedTries < kTrustedTries) {
        addServer(address, mode, status, macAddress, trustedTries + 1);
      } else if (current.accepted) {
        message(status, current.error.message, true);
      } else {
        message(status, 'The certificate of ' + current.host + ' was not trusted, so this server cannot be used.', true);
      }
    };
    attempt = current;
    return api.probe(normalised.address).then(function (info) {
      if (attempt === current) {
        attempt = null;
      }
      var known = {
        Id: info.Id,
        Name: info.ServerName || info.Name || normalised.address,
        LastConnectionMode: mode
      };
      known[mode === 1 ? 'LocalAddress' : 'ManualAddress'] = normalised.address;
      if (typeof macAddress === 'string' && macAddress) {
        known.MacAddress = macAddress;
      }
      session.remember(known);
      router.go('signin/' + encodeURIComponent(info.Id));
    }, function (error) {
      // Under an open certificate question the failure is that question's, not a missing server.
      if (!(current.asking && current.accepted === null)) {
        message(status, error.message, true);
      }
      current.failed = true;
      current.error = error;
      if (current.accepted !== null) {
        current.settle();
      }
    });
  }

  function serverRow(info, status) {
    var actions = [dom.button(info.AccessToken ? 'Open' : 'Sign in', function () {
      session.setCurrent(info.Id);
      router.go(info.AccessToken ? 'home' : 'signin/' + encodeURIComponent(info.Id));
    }, 'primary')];
    if (info.MacAddress) {
      actions.push(dom.button('Wake', function () {
        // The answer comes back through onWolStatus.
        if (post('wakeOnLan', { macAddress: info.MacAddress, port: 9 })) {
          message(status, 'Waking ' + (info.Name || info.Id) + '\u2026');
        } else {
          message(status, 'Waking a server is not available in this build.', true);
        }
      }, 'wake'));
    }
    actions.push(dom.button('Forget', function () {
      session.forget(info.Id);
      router.refresh();
    }));
    return el('li', { className: 'server' }, [
      el('div', { className: 'server-text' }, [
        el('div', { className: 'server-name', text: info.Name || info.Id }),
        el('div', { className: 'server-address', text: session.address(info) })
      ]),
      el('div', { className: 'actions' }, actions)
    ]);
  }

  // The native side's answer to "wakeOnLan", for the server with that MAC address.
  function showWakeStatus(result, status) {
    var name = String(result.MacAddress || '');
    session.servers().forEach(function (info) {
      if (info.MacAddress && info.MacAddress === result.MacAddress) {
        name = info.Name || info.Id;
      }
    });
    if (result.success === true) {
      message(status, 'Wake-up signal sent to ' + name + '. It may take a minute to start.');
    } else {
      message(status, 'The wake-up signal could not be sent to ' + name + '.', true);
    }
  }

  // Who we are, as the native side tells it.
  function about() {
    var line = el('p', { className: 'about muted' });
    [['appName', AppHost.appDisplayName()], ['appVersion', AppHost.appVersion()], ['deviceName', AppHost.deviceName()],
     ['deviceId', AppHost.deviceId()]].forEach(function (pair, index) {
      var value = el('span', { id: pair[0], text: '\u2026' });
      pair[1].then(function (text) { value.textContent = text; });
      line.appendChild(value);
      if (index < 3) {
        line.appendChild(document.createTextNode(index === 2 ? ' \u00b7 id ' : ' \u00b7 '));
      }
    });
    return line;
  }

  router.define('connect', function (root) {
    var status = el('p', { className: 'message', id: 'connectStatus', role: 'status' });
    var known = el('ul', { className: 'servers', id: 'knownServers' });
    var found = el('ul', { className: 'servers', id: 'foundServers' });
    var input = el('input', { id: 'serverAddress', type: 'text', placeholder: 'http://192.168.1.20:8096',
      autocomplete: 'off', spellcheck: 'false' });
    var form = el('form', { className: 'inline-form', id: 'addServerForm' }, [
      input, el('button', { type: 'submit', className: 'primary', text: 'Connect' })
    ]);
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      addServer(input.value, 3, status);
    });

    session.servers().forEach(function (info) { known.appendChild(serverRow(info, status)); });

    function showFound(servers) {
      dom.clear(found);
      (Array.isArray(servers) ? servers : []).forEach(function (reply) {
        if (!reply || typeof reply.Address !== 'string') {
          return;
        }
        found.appendChild(el('li', { className: 'server' }, [
          el('div', { className: 'server-text' }, [
            el('div', { className: 'server-name', text: String(reply.Name || '') }),
            el('div', { className: 'server-address', text: reply.Address })
          ]),
          el('div', { className: 'actions' }, dom.button('Add', function () {
            addServer(reply.Address, 1, status, reply.MacAddress);
          }, 'primary'))
        ]));
      });
      if (!found.firstChild) {
        found.appendChild(el('li', { className: 'empty', text: 'No servers answered on this network.' }));
      }
    }
    var listening = true;
    var stopListening = [
      AppHost.on('serversDiscovered', function (servers) {
        if (listening) {
          showFound(servers);
        }
      }),
      AppHost.on('wolStatus', function (result) {
        if (listening && result && typeof result === 'object') {
          showWakeStatus(result, status);
        }
      })
    ];
    found.appendChild(el('li', { className: 'empty', text: 'Looking for servers\u2026' }));
    if (!ServerDiscovery.find(1500)) {
      showFound([]);
    }

    root.appendChild(el('div', { className: 'panel narrow' }, [
      el('h1', { text: 'Servers' }),
      session.servers().length ? el('h2', { text: 'Known servers' }) : null,
      known,
      el('h2', { text: 'On this network' }),
      found,
      el('h2', { text: 'Add a server by its address' }),
      form,
      status,
      about()
    ]));
    input.focus();
    return {
      leave: function () {
        listening = false;
        stopListening.forEach(function (stop) { stop(); });
      }
    };
  });

  router.define('signin', function (root, route) {
    var info = session.signInTarget(route.args[0]) || session.current();
    if (!info) {
      router.go('connect');
      return null;
    }
    var status = el('p', { className: 'message', id: 'signInStatus', role: 'status' });
    // Signing in again after signing out: the same user, most likely.
    var user = el('input', { id: 'userName', type: 'text', autocomplete: 'username', spellcheck: 'false',
      value: info.UserName || '' });
    var password = el('input', { id: 'password', type: 'password', autocomplete: 'current-password' });
    var submit = el('button', { type: 'submit', className: 'primary', text: 'Sign in' });
    var form = el('form', { className: 'stacked-form', id: 'signInForm' }, [
      el('label', { text: 'User name' }), user,
      el('label', { text: 'Password' }), password,
      el('div', { className: 'actions' }, [submit, dom.button('Other server', function () { router.go('connect'); })]),
      status
    ]);
    if (route.query.reason) {
      message(status, route.query.reason, true);
    }
    form.addEventListener('submit', function (event) {
      event.preventDefault();
      submit.disabled = true;
      message(status, 'Signing in\u2026');
      api.authenticate(info, user.value, password.value).then(function (reply) {
        if (!reply || !reply.AccessToken || !reply.User || !reply.User.Id) {
          throw new api.ApiError('The server did not sign you in.', 0);
        }
        session.signedIn(info, reply.AccessToken, reply.User.Id, reply.User.Name || user.value);
        router.go('home');
      }).catch(function (error) {
        submit.disabled = false;
        password.value = '';
        message(status, error.status === 401 ? 'Wrong user name or password.' : error.message, true);
        password.focus();
      });
    });
    root.appendChild(el('div', { className: 'panel narrow' }, [
      el('h1', { text: 'Sign in' }),
      el('p', { className: 'muted', text: (info.Name || '') + ' \u2014 ' + session.address(info) }),
      session.movesSignIn(info) ? el('p', { className: 'message', id: 'signInMoves', text: 'You are signed in to ' +
        (session.server(info.Id).Name || 'this server') + ' at ' + session.address(session.server(info.Id)) +
        '. This address says it is the same server; signing in here moves your sign-in to it.' }) : null,
      form
    ]));
    (user.value ? password : user).focus();
    return null;
  });

  return { addServer: addServer };
});
