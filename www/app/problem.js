// A view that could not be shown says what happened and offers what can be done next: try again,
// choose another server, and, when something is downloaded, play that instead.
define('problem', ['dom', 'router', 'downloads'], function (dom, router, downloads) {
  'use strict';

  var el = dom.el;

  // Puts `error` (an ApiError) into the message element `status`; `retry` runs the failed step
  // again (the whole view when absent). A thing that is not on the server is not retried.
  function show(status, error, retry) {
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

  return { show: show };
});
