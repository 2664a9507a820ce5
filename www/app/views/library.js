// One library's items in a windowed grid, fetched a page at a time.
define('views/library', ['dom', 'api', 'session', 'router', 'tiles', 'grid', 'views/home'],
  function (dom, api, session, router, tiles, VirtualGrid, home) {
    'use strict';

    var el = dom.el;

    function queryFor(library) {
      var query = { ParentId: library.Id, SortBy: 'SortName', SortOrder: 'Ascending' };
      if (library.CollectionType === 'movies') {
        query.IncludeItemTypes = 'Movie';
        query.Recursive = 'true';
      } else if (library.CollectionType === 'tvshows') {
        query.IncludeItemTypes = 'Series';
        query.Recursive = 'true';
      } else if (library.CollectionType === 'music') {
        query.IncludeItemTypes = 'MusicAlbum';
        query.Recursive = 'true';
      }
      return query;
    }

    router.define('library', function (root, route) {
      var info = session.current();
      var id = route.args[0];
      var title = el('h1', { text: '' });
      var count = el('span', { className: 'muted count' });
      var status = el('p', { className: 'message', role: 'status', text: 'Loading\u2026' });
      var body = el('div', { className: 'grid-view' });
      root.appendChild(el('div', { className: 'panel fill' }, [el('div', { className: 'view-head' },
        [title, count]), status, body]));
      var grid = null;
      var leaving = false;

      api.item(info, id).then(function (library) {
        title.textContent = library.Name || '';
        var query = queryFor(library);
        var page = function (start, limit) {
          var paged = { StartIndex: start, Limit: limit };
          Object.keys(query).forEach(function (key) { paged[key] = query[key]; });
          return api.items(info, paged);
        };
        return page(0, VirtualGrid.pageSize).then(function (first) {
          if (leaving) {
            return;
          }
          status.textContent = '';
          var total = first.TotalRecordCount || (first.Items || []).length;
          count.textContent = total + (total === 1 ? ' item' : ' items');
          if (!total) {
            status.textContent = 'Nothing here yet.';
            return;
          }
          grid = new VirtualGrid(body, {
            total: total,
            firstPage: first.Items || [],
            square: library.CollectionType === 'music',
            fetchPage: function (start, limit) {
              return page(start, limit).then(function (reply) { return reply.Items || []; });
            },
            renderTile: function (item, height) { return tiles.tile(item, home.open, height); }
          });
          window.dispatchEvent(new CustomEvent('quro-grid-ready', { detail: { total: total } }));
        });
      }).catch(function (error) {
        status.textContent = error.message;
        status.className = 'message error';
      });
      return { leave: function () { leaving = true; if (grid) { grid.destroy(); } } };
    });
  });
