// One library's items in a windowed grid, fetched a page at a time.
define('views/library', ['dom', 'api', 'session', 'router', 'tiles', 'grid', 'navigation', 'problem', 'views/home'],
  function (dom, api, session, router, tiles, VirtualGrid, navigation, problem, home) {
    'use strict';

    var el = dom.el;
    var kKeptPlaces = 50;
    // Where the grid of each history entry was left, so that going back there finds it again.
    var places = {};
    var placeOrder = [];

    function keepPlace(entry, place) {
      if (!places[entry]) {
        placeOrder.push(entry);
        if (placeOrder.length > kKeptPlaces) {
          delete places[placeOrder.shift()];
        }
      }
      places[entry] = place;
    }

    function queryFor(id, collectionType) {
      var query = { ParentId: id, SortBy: 'SortName', SortOrder: 'Ascending' };
      if (collectionType === 'movies') {
        query.IncludeItemTypes = 'Movie';
        query.Recursive = 'true';
      } else if (collectionType === 'tvshows') {
        query.IncludeItemTypes = 'Series';
        query.Recursive = 'true';
      } else if (collectionType === 'music') {
        query.IncludeItemTypes = 'MusicAlbum';
        query.Recursive = 'true';
      }
      return query;
    }

    router.define('library', function (root, route) {
      var info = session.current();
      var id = route.args[0];
      // The kind comes with the link, or from the start view, so that the first page is asked for
      // before anything else; so does the name, so that the server is asked for the library
      // itself only when neither knows it.
      var shown = home.shownLibrary(info, id);
      var known = route.query.type !== undefined ? route.query.type : shown ? shown.CollectionType || '' : undefined;
      var page = function (collectionType, start, limit) {
        var paged = { Fields: api.tileFields, StartIndex: start, Limit: limit };
        var query = queryFor(id, collectionType);
        Object.keys(query).forEach(function (key) { paged[key] = query[key]; });
        return api.items(info, paged);
      };
      var first = known !== undefined ? page(known, 0, VirtualGrid.pageSize) : null;
      var library = shown ? Promise.resolve(shown) : api.item(info, id);
      var title = el('h1', { text: shown ? shown.Name || '' : '' });
      var count = el('span', { className: 'muted count' });
      var status = el('p', { className: 'message', role: 'status' });
      var body = el('div', { className: 'grid-view' });
      var panel = el('div', { className: 'panel fill' }, [el('div', { className: 'view-head' },
        [navigation.backButton('home'), title, count]), status, body]);
      var grid = null;
      var leaving = false;
      // The view is there at once, drawn while the answer is on its way, so that the frame that
      // draws the first screen draws only the grid; it says that it waits only after a moment, so
      // that a quick answer never flashes that.
      root.appendChild(panel);
      var waited = problem.waiting(status, info, 150);

      if (!shown) {
        library.then(function (item) { title.textContent = item.Name || ''; }, function () {});
      }
      (first || library.then(function (item) {
        known = item.CollectionType || '';
        return page(known, 0, VirtualGrid.pageSize);
      })).then(function (reply) {
        if (leaving) {
          return;
        }
        waited();
        var total = reply.TotalRecordCount || (reply.Items || []).length;
        if (!total) {
          status.textContent = 'Nothing here yet.';
          count.textContent = '0 items';
          return;
        }
        // The grid measures its place first, while the page's layout is still clean.
        grid = new VirtualGrid(body, {
          total: total,
          firstPage: reply.Items || [],
          square: known === 'music',
          fetchPage: function (start, limit) {
            return page(known, start, limit).then(function (next) { return next.Items || []; });
          },
          renderTile: function (item, height, laterPicture) {
            return tiles.tile(item, home.open, height, laterPicture);
          },
          showPictures: tiles.showPictures,
          place: places[route.entry] || null
        });
        count.textContent = total + (total === 1 ? ' item' : ' items');
        window.dispatchEvent(new CustomEvent('quro-grid-ready', { detail: { total: total } }));
      }).catch(function (error) {
        if (!leaving) {
          problem.show(status, error);
        }
      });
      return {
        leave: function () {
          leaving = true;
          waited();
          if (grid) {
            keepPlace(route.entry, grid.place());
            grid.destroy();
          }
        },
        key: function (name) { return !!grid && grid.key(name); }
      };
    });
  });
