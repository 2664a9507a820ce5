// Item tiles: a picture sized to the tile (loaded lazily), a title and a line below; and the
// loading of every picture the page shows from a server.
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

  // At most this many pictures on their way at once: a large library's first screen asks for
  // dozens, and those in view come sooner one after another than all side by side.
  var kPicturesAtOnce = 6;
  // Pictures come on their way this far before they come into view.
  var kPictureMargin = '200px';
  var waiting = [];
  var loading = 0;

  // Loads the next waiting pictures whose elements are still in the page, while slots are free.
  function loadWaiting() {
    while (loading < kPicturesAtOnce && waiting.length) {
      var node = waiting.shift();
      if (node.isConnected) {
        load(node);
      }
    }
  }

  // A picture comes through the page's own reader, which bounds it in size and time, and reaches
  // its element as a Blob address, given back once the element has it (or could not show it). One
  // given up as it left the view waits to come back into it.
  function load(node) {
    var cancel = new AbortController();
    node.cancelPicture = function () { cancel.abort(); };
    loading++;
    api.picture(node.dataset.picture, cancel.signal).then(function (blob) {
      settled(node);
      if (!node.isConnected) {
        return;
      }
      var address = URL.createObjectURL(blob);
      var release = function () { URL.revokeObjectURL(address); };
      node.addEventListener('load', release);
      node.addEventListener('error', release);
      node.src = address;
    }, function () {
      if (!cancel.signal.aborted) {
        settled(node);
        node.remove();
      }
    }).then(function () {
      loading--;
      delete node.cancelPicture;
      if (node.dataset.picture && node.isConnected && nearView) {
        // Observed anew, it is told at once whether it is back in view.
        nearView.unobserve(node);
        nearView.observe(node);
      }
      loadWaiting();
    });
  }

  function settled(node) {
    delete node.dataset.picture;
    if (nearView) {
      nearView.unobserve(node);
    }
  }

  // Pictures wait until they come near the view, and one that leaves it before its turn, or
  // while on its way, gives its place to those in view.
  var nearView = typeof IntersectionObserver === 'function' ? new IntersectionObserver(function (entries) {
    entries.forEach(function (entry) {
      var node = entry.target;
      var at = waiting.indexOf(node);
      if (entry.isIntersecting && node.dataset.picture && at < 0 && !node.cancelPicture) {
        waiting.push(node);
      } else if (!entry.isIntersecting) {
        if (at >= 0) {
          waiting.splice(at, 1);
        }
        if (node.cancelPicture) {
          node.cancelPicture();
        }
      }
      if (!node.dataset.picture || !node.isConnected) {
        nearView.unobserve(node);
      }
    });
    loadWaiting();
  }, { rootMargin: kPictureMargin }) : null;

  // An image element of the server's picture at `url`, loaded once it comes near the view.
  function image(url) {
    var node = el('img', { alt: '', decoding: 'async', draggable: 'false' });
    node.dataset.picture = url;
    if (nearView) {
      nearView.observe(node);
    } else {
      waiting.push(node);
      setTimeout(loadWaiting, 0);
    }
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

  return { tile: tile, row: row, picture: picture, image: image, showPictures: showPictures, subtitle: subtitle,
    isSquare: isSquare };
});
