// A view that could not be shown says what happened and offers what can be done next: try again,
// choose another server, and, when something is downloaded, play that instead. While it waits
// for its server it says so, and that the server is slow once it is.
define('problem', ['dom', 'router', 'downloads', 'api'], function (dom, router, downloads, api) {
  'use strict';

  var el = dom.el;
  // The sign a message element shows while its view waits, by element: ended by the view, or by
  // the problem shown in its place.
  var signs = new WeakMap();

  // Says in `status` that the view waits for the server `info`: "Loading…" (after `delayMs`, when
  // given, so that a quick answer never flashes it) and, once the server has taken longer than a
  // person waits without a word, that it is slow to answer; the request's time-out then ends the
  // wait with the problem and Retry. Answers the function that ends the sign and clears it.
  function waiting(status, info, delayMs) {
    var shown = false;
    var say = function (text) {
      return function () {
        shown = true;
        status.textContent = text;
      };
    };
    var timers = [setTimeout(function () {
      say(((info && info.Name) || 'The server') + ' is slow to answer. Still waiting\u2026')();
      status.classList.add('slow');
    }, api.timing.slowAnswerMs)];
    if (delayMs) {
      timers.push(setTimeout(say('Loading\u2026'), delayMs));
    } else {
      say('Loading\u2026')();
    }
    var end = function () {
      if (signs.get(status) !== end) {
        return;
      }
      signs.delete(status);
      timers.forEach(clearTimeout);
      // Untouched when nothing was said: a quick answer's view is laid out once.
      if (shown) {
        status.classList.remove('slow');
        status.textContent = '';
      }
    };
    signs.set(status, end);
    return end;
  }

  // Puts `error` (an ApiError) into the message element `status`; `retry` runs the failed step
  // again (the whole view when absent). A thing that is not on the server is not retried.
  function show(status, error, retry) {
    var sign = signs.get(status);
    if (sign) {
      sign();
    }
    dom.clear(status);
    status.className = 'message error problem';
    var actions = el('span', { className: 'actions problem-actions' });
    if (error.status !== 404) {
      actions.appendChild(dom.button('Retry', function () { (retry || router.refresh)(); }, 'primary retry'));
    }
    actions.appendChild(dom.button('Choose another server', function () { router.go('connect'); }, 'choose-server'));
    status.appendChild(el('span', { className: 'problem-text', text: error.message }));
    status.appendChild(actions);
    downloads.list().then(function (items) {
      if (items.length && status.contains(actions)) {
        actions.appendChild(dom.button('Play downloads', function () { router.go('downloads'); }, 'to-downloads'));
      }
    });
  }

  return { show: show, waiting: waiting };
});
