// Item tiles: a picture sized to the tile (loaded lazily), a title and a line below.
define('tiles', ['dom', 'api', 'session'], function (dom, api, session) {
  'use strict';

  var el = dom.el;

  function subtitle(item) {
    if (item.Type === 'Episode') {
      var number = item.ParentIndexNumber !== undefined && item.IndexNumber !== undefined
        ? 'S' + item.ParentIndexNumber + ':E' + item.IndexNumber + ' ' : '';
      return number + (item.SeriesName || '');
    }
    if (item.Type === 'MusicAlbum' || item.Type === 'Audio') {
      return item.AlbumArtist || (item.Artists || []).join(', ');
    }
    return item.ProductionYear ? String(item.ProductionYear) : '';
  }

  function isSquare(item) {
    return item.Type === 'MusicAlbum' || item.Type === 'Audio' || item.Type === 'MusicArtist' ||
      item.CollectionType === 'music';
  }

  function image(url) {
    var node = el('img', { alt: '', loading: 'lazy', decoding: 'async', draggable: 'false' });
    node.addEventListener('error', function () { node.remove(); });
    node.src = url;
    return node;
  }

  // A picture whose loading waits (`later`) keeps its address, and gets its image element, when
  // showPictures is called: until then it is an empty box, the least a first screen can draw.
  function picture(item, height, later) {
    var box = el('div', { className: 'tile-picture' });
    var url = api.imageUrl(session.current(), item, height * (window.devicePixelRatio || 1));
    if (url && later) {
      box.dataset.src = url;
    } else if (url) {
      box.appendChild(image(url));
    } else {
      box.appendChild(el('span', { className: 'tile-letter', text: (item.Name || '?').charAt(0) }));
    }
    var data = item.UserData;
    if (data && data.PlayedPercentage > 0 && data.PlayedPercentage < 100) {
      box.classList.add('with-progress');
      box.appendChild(el('div', { className: 'tile-progress' },
        el('div', { style: 'width:' + Math.round(data.PlayedPercentage) + '%' })));
    }
    return box;
  }

  // Starts loading the pictures under `root` that were made to wait.
  function showPictures(root) {
    Array.prototype.forEach.call(root.querySelectorAll('.tile-picture[data-src]'), function (box) {
      box.insertBefore(image(box.dataset.src), box.firstChild);
      delete box.dataset.src;
    });
  }

  // A tile that opens `onopen(item)` on click or Enter; its picture waits if `laterPicture`.
  function tile(item, onopen, height, laterPicture) {
    var node = el('a', { className: 'tile' + (isSquare(item) ? ' square' : ''), href: '#/item/' +
      encodeURIComponent(item.Id), dataset: { id: item.Id }, 'data-tip': item.Name || null }, [
      picture(item, height || 240, laterPicture),
      el('div', { className: 'tile-title', text: item.Name || '' }),
      el('div', { className: 'tile-subtitle', text: subtitle(item) })
    ]);
    if (onopen) {
      node.addEventListener('click', function (event) {
        event.preventDefault();
        onopen(item);
      });
    }
    return node;
  }

  // A titled horizontal row of tiles.
  function row(title, items, onopen) {
    var list = el('div', { className: 'row-items' });
    items.forEach(function (item) { list.appendChild(tile(item, onopen, 200)); });
    return el('section', { className: 'row' }, [el('h2', { text: title }), list]);
  }

  return { tile: tile, row: row, picture: picture, showPictures: showPictures, subtitle: subtitle, isSquare: isSquare };
});
