// A windowed grid of tiles over a long list: only the rows in view (and a few around them) exist
// as elements, and pages of items are fetched as they come into view. The first screen is built
// alone and its pictures wait; the rows around it and the pictures follow once it is drawn, so
// that neither delays it.
define('grid', ['dom', 'util'], function (dom, util) {
  'use strict';

  var kPageSize = 100;
  var kSpareRows = 2;
  var kGap = 16;
  var kTextHeight = 52;

  // options: {total, firstPage (items of page 0, may be absent), fetchPage(startIndex, limit) ->
  // Promise of items, renderTile(item, pictureHeight, laterPicture) -> element, showPictures(root)
  // (starts the pictures that waited), square (bool), minTileWidth, place (where an earlier grid
  // of the same list was left, from place(); absent: the top)}
  function VirtualGrid(parent, options) {
    var self = this;
    this.options = options;
    this.items = new Array(options.total);
    this.pages = {};
    this.nodes = {};
    this.scroller = dom.el('div', { className: 'grid-scroller', tabIndex: -1 });
    this.spacer = dom.el('div', { className: 'grid-spacer' });
    this.scroller.appendChild(this.spacer);
    parent.appendChild(this.scroller);
    if (options.firstPage) {
      this.store(0, options.firstPage);
      this.pages[0] = true;
    }
    this.frame = 0;
    // The tile to focus once it is built, and the one last opened with the mouse.
    this.focusWanted = -1;
    this.opened = -1;
    this.spacer.addEventListener('click', function (event) { self.opened = self.indexOf(event.target); }, true);
    this.onScroll = function () {
      if (!self.frame) {
        self.frame = requestAnimationFrame(function () { self.frame = 0; self.update(); });
      }
    };
    this.scroller.addEventListener('scroll', this.onScroll, { passive: true });
    window.addEventListener('resize', this.onResize = function () { self.layout(); self.update(true); });
    this.layout();
    var top = options.place ? this.restore(options.place) : 0;
    this.laterPictures = true;
    // A new scroller is at its top; reading where it is would lay the page out again.
    this.update(false, 0, top);
    this.laterPictures = false;
    this.frame = requestAnimationFrame(function () {
      // A timer set in a frame's callback runs once that frame, the first screen, is rendered.
      setTimeout(function () {
        self.frame = 0;
        if (self.destroyed) {
          return;
        }
        self.options.showPictures(self.spacer);
        // A scroll bar that takes room narrows the spacer once it grows tall.
        if (self.spacer.clientWidth !== self.width) {
          self.layout();
          self.update(true);
        } else {
          self.update();
        }
      }, 0);
    });
  }

  VirtualGrid.prototype.store = function (start, items) {
    for (var i = 0; i < items.length && start + i < this.items.length; i++) {
      this.items[start + i] = items[i];
    }
  };

  // Reads the scroller's size before it changes the spacer's height: every read after a change
  // lays the page out again.
  VirtualGrid.prototype.layout = function () {
    this.width = this.spacer.clientWidth;
    var width = this.width || this.scroller.clientWidth || 800;
    this.viewHeight = this.scroller.clientHeight || 600;
    var minWidth = this.options.minTileWidth || 150;
    this.columns = Math.max(1, Math.floor((width - kGap) / (minWidth + kGap)));
    this.tileWidth = Math.floor((width - kGap) / this.columns) - kGap;
    this.pictureHeight = Math.round(this.tileWidth * (this.options.square ? 1 : 1.5));
    this.rowHeight = this.pictureHeight + kTextHeight + kGap;
    this.rows = Math.ceil(this.items.length / this.columns);
    this.spacer.style.height = (this.rows * this.rowHeight + kGap) + 'px';
  };

  // Builds the rows in view and `spare` rows (kSpareRows unless given) on each side of them; `top`
  // is where the scroller is, when known (its height is then the one layout() read).
  VirtualGrid.prototype.update = function (relayout, spare, top) {
    var self = this;
    if (relayout) {
      Object.keys(this.nodes).forEach(function (index) { self.nodes[index].remove(); });
      this.nodes = {};
    }
    var height = this.viewHeight;
    if (top === undefined) {
      top = this.scroller.scrollTop;
      height = this.scroller.clientHeight || 600;
    }
    var range = util.visibleRows(top, height, this.rowHeight, this.rows, spare === undefined ? kSpareRows : spare);
    if (spare === 0 && range.last > range.first) {
      // The first screen alone: not the row that would start just below it.
      var lastInView = Math.floor((top + height - kGap - 1) / this.rowHeight);
      range.last = Math.max(range.first, Math.min(range.last, lastInView));
    }
    var first = range.first * this.columns;
    var last = Math.min(this.items.length - 1, (range.last + 1) * this.columns - 1);
    Object.keys(this.nodes).forEach(function (key) {
      var index = Number(key);
      if (index < first || index > last) {
        self.nodes[key].remove();
        delete self.nodes[key];
      }
    });
    var added = document.createDocumentFragment();
    for (var index = first; index <= last; index++) {
      var item = this.items[index];
      if (!item) {
        this.fetch(Math.floor(index / kPageSize));
        continue;
      }
      if (!this.nodes[index]) {
        var node = this.options.renderTile(item, this.pictureHeight, this.laterPictures);
        node.style.position = 'absolute';
        node.style.width = this.tileWidth + 'px';
        node.style.left = (kGap + (index % this.columns) * (this.tileWidth + kGap)) + 'px';
        node.style.top = (kGap + Math.floor(index / this.columns) * this.rowHeight) + 'px';
        node.querySelector('.tile-picture').style.height = this.pictureHeight + 'px';
        this.nodes[index] = node;
        added.appendChild(node);
      }
    }
    this.spacer.appendChild(added);
    if (this.focusWanted >= 0 && this.nodes[this.focusWanted]) {
      this.nodes[this.focusWanted].focus({ preventScroll: true });
      this.focusWanted = -1;
    }
  };

  // The index of the tile that holds `node`, or -1.
  VirtualGrid.prototype.indexOf = function (node) {
    var tile = node && node.closest ? node.closest('.tile') : null;
    for (var key in this.nodes) {
      if (this.nodes[key] === tile) {
        return Number(key);
      }
    }
    return -1;
  };

  // Where the grid is: the first item of the top row in view, how far that row is scrolled past,
  // and the tile that has the focus (or was last opened). By index, as the tiles are rebuilt.
  VirtualGrid.prototype.place = function () {
    var top = this.scroller.scrollTop;
    var row = Math.floor(top / this.rowHeight);
    var focused = this.indexOf(document.activeElement);
    return { first: row * this.columns, offset: top - row * this.rowHeight, focused: focused >= 0 ? focused : this.opened };
  };

  // Scrolls to `place` with this grid's columns, and asks for its tile's focus; answers the top.
  VirtualGrid.prototype.restore = function (place) {
    var top = Math.floor(place.first / this.columns) * this.rowHeight + place.offset;
    top = Math.max(0, Math.min(top, this.rows * this.rowHeight + kGap - this.viewHeight));
    this.scroller.scrollTop = top;
    this.focusWanted = place.focused < this.items.length ? place.focused : -1;
    return top;
  };

  // Home, End, Page Up and Page Down: the focus moves to the first or last item, or a screen of
  // rows up or down, and the grid scrolls to it. From no focused tile, it moves from the first
  // row in view.
  VirtualGrid.prototype.key = function (name) {
    var total = this.items.length;
    var screen = Math.max(1, Math.floor(this.viewHeight / this.rowHeight)) * this.columns;
    var from = this.indexOf(document.activeElement);
    if (from < 0) {
      from = Math.min(total - 1, Math.ceil(this.scroller.scrollTop / this.rowHeight) * this.columns);
    }
    var target = { Home: 0, End: total - 1, PageUp: from - screen, PageDown: from + screen }[name];
    if (target === undefined || !total) {
      return false;
    }
    this.focusIndex(Math.max(0, Math.min(total - 1, target)));
    return true;
  };

  // Scrolls the item's row into view and focuses its tile, now or once its page arrives.
  VirtualGrid.prototype.focusIndex = function (index) {
    var rowTop = Math.floor(index / this.columns) * this.rowHeight;
    var top = this.scroller.scrollTop;
    var height = this.scroller.clientHeight || this.viewHeight;
    if (rowTop < top) {
      this.scroller.scrollTop = rowTop;
    } else if (rowTop + this.rowHeight + kGap > top + height) {
      this.scroller.scrollTop = rowTop + this.rowHeight + kGap - height;
    }
    this.focusWanted = index;
    this.update();
  };

  VirtualGrid.prototype.fetch = function (page) {
    var self = this;
    if (this.pages[page]) {
      return;
    }
    this.pages[page] = true;
    this.options.fetchPage(page * kPageSize, kPageSize).then(function (items) {
      self.store(page * kPageSize, items || []);
      self.update();
    }, function () {
      delete self.pages[page];
    });
  };

  VirtualGrid.prototype.destroy = function () {
    this.destroyed = true;
    this.scroller.removeEventListener('scroll', this.onScroll);
    window.removeEventListener('resize', this.onResize);
    if (this.frame) {
      cancelAnimationFrame(this.frame);
    }
  };

  VirtualGrid.pageSize = kPageSize;
  return VirtualGrid;
});
