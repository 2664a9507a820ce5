// Searching the library by name.
define('views/search', ['dom', 'api', 'session', 'router', 'tiles', 'problem', 'views/home'],
  function (dom, api, session, router, tiles, problem, home) {
    'use strict';

    var el = dom.el;

    router.define('search', function (root, route) {
      var info = session.current();
      var input = el('input', { id: 'searchInput', type: 'search', placeholder: 'Search movies, shows, music',
        'aria-label': 'Search', value: route.query.q || '', spellcheck: 'false' });
      var results = el('div', { className: 'search-results', id: 'searchResults' });
      var status = el('p', { className: 'message', role: 'status' });
      var timer = null;
      var asked = 0;

      function search() {
        var term = input.value.trim();
        var ask = ++asked;
        dom.clear(results);
        status.className = 'message';
        if (!term) {
          status.textContent = '';
          return;
        }
        status.textContent = 'Searching\u2026';
        api.items(info, { SearchTerm: term, Recursive: 'true', Limit: 60,
          IncludeItemTypes: 'Movie,Series,Episode,MusicAlbum,Audio,MusicArtist' }).then(function (reply) {
          if (ask !== asked) {
            return;
          }
          var items = reply.Items || [];
          status.textContent = items.length ? '' : 'Nothing found for \u201c' + term + '\u201d.';
          var list = el('div', { className: 'tile-wrap' });
          items.forEach(function (item) { list.appendChild(tiles.tile(item, home.open, 200)); });
          results.appendChild(list);
        }, function (error) {
          if (ask === asked) {
            problem.show(status, error, search);
          }
        });
      }

      input.addEventListener('input', function () {
        clearTimeout(timer);
        timer = setTimeout(search, 250);
      });
      root.appendChild(el('div', { className: 'panel' }, [el('h1', { text: 'Search' }), input, status, results]));
      input.focus();
      if (input.value) {
        search();
      }
      return { leave: function () { clearTimeout(timer); } };
    });
  });
