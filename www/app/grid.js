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
  // (starts the pictures that waited), square (bool), minTileWidth}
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
    this.onScroll = function () {
      if (!self.frame) {
        self.frame = requestAnimationFrame(function () { self.frame = 0; self.update(); });
      }
    };
    this.scroller.addEventListener('scroll', this.onScroll, { passive: true });
    window.addEventListener('resize', this.onResize = function () { self.layout(); self.update(true); });
    this.layout();
    this.laterPictures = true;
    // A new scroller is at its top; reading where it is would lay the page out again.
    this.update(false, 0, 0);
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
