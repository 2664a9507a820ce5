// Going back and forward as in a desktop browser: Alt+Left and Alt+Right, Backspace outside a
// text field (Alt+Backspace anywhere), and the back control of the views below the top level; the
// host steps the history for the mouse's own buttons. Escape closes what is open; Home, End,
// Page Up and Page Down go to the view (the library's grid moves by them).
define('navigation', ['dom', 'router', 'player'], function (dom, router, player) {
  'use strict';

  var pageKeys = { Home: true, End: true, PageUp: true, PageDown: true };

  // Whether the element keeps its keys to itself: text, numbers, a choice, a slider.
  function ownsKeys(target) {
    return !!target && (target.tagName === 'INPUT' || target.tagName === 'TEXTAREA' || target.tagName === 'SELECT' ||
      target.isContentEditable);
  }

  // The back control of a view below the top level; `fallback` is where it leads when the view
  // is the first the page showed.
  function backButton(fallback) {
    return dom.el('button', { type: 'button', className: 'back', id: 'backButton', text: '\u2190 Back',
      'aria-keyshortcuts': 'Alt+ArrowLeft', onclick: function () { router.back(fallback); } });
  }

  // Closes the open dialog, or else the last open element that closes on Escape (a menu, a
  // panel); answers whether something closed.
  function closeOpen() {
    var dialogs = document.querySelectorAll('dialog[open]');
    if (dialogs.length) {
      dialogs[dialogs.length - 1].close();
      return true;
    }
    var open = Array.prototype.filter.call(document.querySelectorAll('[data-closes-on-escape]'), function (node) {
      return !node.hidden;
    });
    if (open.length) {
      open[open.length - 1].hidden = true;
      return true;
    }
    return false;
  }

  // The view's own scroller, when the view has no handler for the key.
  function scrollView(key) {
    var view = document.getElementById('view');
    var page = Math.max(40, view.clientHeight - 40);
    var to = { Home: 0, End: view.scrollHeight, PageUp: view.scrollTop - page, PageDown: view.scrollTop + page }[key];
    view.scrollTop = to;
  }

  function onKey(event) {
    // A playing video has the keys (Escape closes it there).
    if (event.defaultPrevented || player.state.mode === 'video' || event.ctrlKey || event.metaKey) {
      return;
    }
    var step = null;
    if (event.altKey && event.key === 'ArrowLeft') {
      step = 'back';
    } else if (event.altKey && event.key === 'ArrowRight') {
      step = 'forward';
    } else if (event.key === 'Backspace' && (event.altKey || !ownsKeys(event.target))) {
      step = event.shiftKey ? 'forward' : 'back';
    }
    if (step) {
      event.preventDefault();
      history[step]();
    } else if (event.key === 'Escape') {
      if (closeOpen()) {
        event.preventDefault();
      }
    } else if (pageKeys[event.key] && !event.altKey && !event.shiftKey && !ownsKeys(event.target)) {
      event.preventDefault();
      var view = router.view();
      if (!(view && view.key && view.key(event.key))) {
        scrollView(event.key);
      }
    }
  }

  return {
    start: function () { document.addEventListener('keydown', onKey); },
    backButton: backButton,
    ownsKeys: ownsKeys
  };
});
