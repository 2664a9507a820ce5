// Views by the address's hash ("#/item/ID"), and the native roads into them: item links
// ("appRouter".showItem), quick actions (AppShortcuts.execute) and opened URLs (handleOpenURL).
define('router', ['util', 'session'], function (util, session) {
  'use strict';

  var routes = {};
  var currentView = null;
  var root = null;
  var beforeEach = null;
  var rendered = null;
  var renders = 0;
  // Every history entry the page shows gets a key (its views keep their place by it) and its
  // depth, how many of the page's entries lie before it.
  var depth = 0;
  var entries = 0;

  function newEntry(entryDepth) {
    return { entry: Date.now().toString(36) + '.' + (++entries), depth: entryDepth };
  }

  function parse(hash) {
    var text = String(hash || '').replace(/^#\/?/, '');
    var query = {};
    var at = text.indexOf('?');
    if (at >= 0) {
      new URLSearchParams(text.slice(at + 1)).forEach(function (value, key) { query[key] = value; });
      text = text.slice(0, at);
    }
    var parts = text.split('/').filter(Boolean).map(decodeURIComponent);
    return { name: parts[0] || 'home', args: parts.slice(1), query: query };
  }

  function render() {
    var route = parse(location.hash);
    if (beforeEach) {
      var redirect = beforeEach(route);
      if (redirect && redirect !== location.hash) {
        history.replaceState(history.state, '', redirect);
        render();
        return;
      }
    }
    var state = history.state;
    if (!state || !state.entry) {
      // An address set by hand is a new entry after the one shown.
      state = newEntry(rendered === null ? 0 : depth + 1);
      history.replaceState(state, '');
    }
    depth = state.depth;
    route.entry = state.entry;
    rendered = location.hash;
    var factory = routes[route.name] || routes.home;
    if (currentView && currentView.leave) {
      currentView.leave();
    }
    currentView = null;
    root.textContent = '';
    root.scrollTop = 0;
    document.body.dataset.view = route.name;
    var made = ++renders;
    var view = factory(root, route) || null;
    if (made !== renders) {
      // The view sent the page elsewhere while it was being made: that view is the one shown.
      if (view && view.leave) {
        view.leave();
      }
      return;
    }
    currentView = view;
    window.dispatchEvent(new CustomEvent('quro-view', { detail: route }));
  }

  // The view changes in this task: setting location.hash would wait for the browser's round trip
  // before its hashchange, and the new view with it.
  function go(path) {
    var hash = '#/' + path;
    if (location.hash !== hash) {
      history.pushState(newEntry(depth + 1), '', hash);
    }
    // Before the router starts, the address is enough: starting renders it.
    if (root) {
      render();
    }
  }

  // An address the router did not set itself (history, a hash set by hand) is rendered once,
  // whichever of popstate and hashchange tells of it first.
  function onAddressChange() {
    if (location.hash !== rendered) {
      render();
    }
  }

  // The page's own links ("#/...") go through go() too; a click someone else handled, or one
  // meant for a new window, is left alone.
  function onClick(event) {
    if (event.defaultPrevented || event.button !== 0 || event.ctrlKey || event.metaKey || event.shiftKey ||
        event.altKey) {
      return;
    }
    var link = event.target.closest ? event.target.closest('a[href^="#/"]') : null;
    if (!link || link.target) {
      return;
    }
    event.preventDefault();
    go(link.getAttribute('href').slice(2));
  }

  // Back to the entry before this one; from the page's first entry, to `fallback` in its place.
  function back(fallback) {
    if (depth > 0) {
      history.back();
      return;
    }
    history.replaceState(newEntry(0), '', '#/' + fallback);
    render();
  }

  function showItem(itemId, serverId) {
    if (serverId && session.server(serverId)) {
      session.setCurrent(serverId);
    }
    go('item/' + encodeURIComponent(itemId));
  }

  // Quick-action ids the page offers; an unknown id opens the start view.
  var shortcuts = {
    library: 'home', home: 'home', search: 'search', downloads: 'downloads', settings: 'settings',
    servers: 'connect'
  };

  function execute(id) {
    go(shortcuts[String(id)] || 'home');
  }

  function openURL(url) {
    var link = util.parseItemLink(url);
    if (link) {
      showItem(link.itemId, link.serverId);
    }
  }

  return {
    define: function (name, factory) { routes[name] = factory; },
    start: function (element, guard) {
      root = element;
      beforeEach = guard;
      window.addEventListener('hashchange', onAddressChange);
      window.addEventListener('popstate', onAddressChange);
      document.addEventListener('click', onClick);
      render();
    },
    go: go,
    back: back,
    refresh: function () { render(); },
    view: function () { return currentView; },
    current: function () { return parse(location.hash); },
    showItem: showItem,
    execute: execute,
    openURL: openURL
  };
});
