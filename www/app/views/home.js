// The start view: the user's libraries, what to continue watching, and the latest additions.
define('views/home', ['dom', 'api', 'session', 'router', 'tiles', 'problem'],
function (dom, api, session, router, tiles, problem) {
  'use strict';

  var el = dom.el;
  // The libraries of the last start view, by server, user and id: a library opened from it shows its
  // name at once, without asking the server for it again.
  var shownLibraries = {};

  function open(item) {
    router.go((item.Type === 'CollectionFolder' || item.Type === 'UserView' || item.Type === 'Folder' ||
      item.Type === 'BoxSet' ? 'library/' : 'item/') + encodeURIComponent(item.Id));
  }

  router.define('home', function (root) {
    var info = session.current();
    var sections = el('div', { className: 'home' });
    var status = el('p', { className: 'message', role: 'status' });
    var loaded = problem.waiting(status, info);
    root.appendChild(el('div', { className: 'panel' }, [sections, status]));

    Promise.all([
      api.views(info),
      api.resume(info, 12).catch(function () { return null; }),
      api.latest(info, 16).catch(function () { return null; })
    ]).then(function (replies) {
      loaded();
      var libraries = (replies[0] && replies[0].Items) || [];
      shownLibraries = {};
      libraries.forEach(function (library) {
        shownLibraries[info.Id + '/' + info.UserId + '/' + library.Id] = library;
      });
      var libraryList = el('div', { className: 'libraries', id: 'libraries' });
      libraries.forEach(function (library) {
        libraryList.appendChild(el('a', { className: 'library', href: '#/library/' + encodeURIComponent(library.Id) +
          '?type=' + encodeURIComponent(library.CollectionType || ''),
          dataset: { id: library.Id } }, [
          el('span', { className: 'library-name', text: library.Name || '' })
        ]));
      });
      if (!libraries.length) {
        libraryList.appendChild(el('p', { className: 'muted', text: 'This user has no libraries.' }));
      }
      sections.appendChild(el('section', { className: 'row' }, [el('h2', { text: 'Libraries' }), libraryList]));
      var resume = (replies[1] && replies[1].Items) || [];
      if (resume.length) {
        sections.appendChild(tiles.row('Continue watching', resume, open));
      }
      var latest = Array.isArray(replies[2]) ? replies[2] : (replies[2] && replies[2].Items) || [];
      if (latest.length) {
        sections.appendChild(tiles.row('Latest', latest, open));
      }
    }, function (error) {
      problem.show(status, error);
    });
    return { leave: loaded };
  });

  // The library `id` of server `info` as the start view last listed it, if it did.
  function shownLibrary(info, id) {
    return (info && shownLibraries[info.Id + '/' + info.UserId + '/' + id]) || null;
  }

  return { open: open, shownLibrary: shownLibrary };
});
