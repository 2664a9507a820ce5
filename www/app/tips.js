// The tips of the views and the top bar: an element's "data-tip" shows a moment after the pointer
// comes to rest on it, beside the element. A browser's tooltip belongs to the window and stays
// while the view under it changes; this one belongs to the page and goes with the view it tells of.
define('tips', ['dom'], function (dom) {
  'use strict';

  var kDelayMs = 500;
  var kGap = 6;
  var tip = null;
  var anchor = null;
  var timer = null;

  // The element under `target` whose tip this module shows (the player shows its own).
  function tipped(target) {
    var node = target && target.closest ? target.closest('[data-tip]') : null;
    return node && node.closest('#view, #topBar') ? node : null;
  }

  function hide() {
    clearTimeout(timer);
    timer = null;
    anchor = null;
    if (tip) {
      tip.hidden = true;
    }
  }

  // Below the element, or above it where the window has no room below.
  function show() {
    timer = null;
    if (!anchor || !anchor.isConnected || !anchor.dataset.tip) {
      hide();
      return;
    }
    tip.textContent = anchor.dataset.tip;
    tip.hidden = false;
    var box = anchor.getBoundingClientRect();
    var width = tip.offsetWidth;
    var height = tip.offsetHeight;
    var left = Math.max(kGap, Math.min(window.innerWidth - width - kGap, box.left + box.width / 2 - width / 2));
    var top = box.bottom + kGap + height <= window.innerHeight ? box.bottom + kGap
      : Math.max(kGap, box.top - kGap - height);
    tip.style.left = left + 'px';
    tip.style.top = top + 'px';
  }

  function start() {
    tip = dom.el('div', { id: 'viewTip', className: 'view-tip', role: 'tooltip' });
    tip.hidden = true;
    document.body.appendChild(tip);
    document.addEventListener('mouseover', function (event) {
      var node = tipped(event.target);
      if (node === anchor) {
        return;
      }
      hide();
      if (node) {
        anchor = node;
        timer = setTimeout(show, kDelayMs);
      }
    });
    document.addEventListener('mouseout', function (event) {
      if (anchor && !(event.relatedTarget && anchor.contains(event.relatedTarget)) &&
          tipped(event.target) === anchor) {
        hide();
      }
    });
    // Whatever moves or replaces what the tip tells of takes it away.
    ['mousedown', 'keydown', 'wheel', 'scroll'].forEach(function (name) {
      document.addEventListener(name, hide, true);
    });
    ['quro-view', 'resize', 'blur'].forEach(function (name) {
      window.addEventListener(name, hide);
    });
  }

  return { start: start, hide: hide };
});
