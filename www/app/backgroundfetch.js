// Asks the native side to wake the page for background fetches once a signed-in server exists:
// each wake-up also lets the application run the sync pass that a push or the end of playback
// asked for.
require(['session'], function (session) {
  'use strict';

  var post = window.NativeBridge.post;
  var asked = false;

  function signedIn() {
    return session.servers().some(function (server) { return !!(server.AccessToken && server.UserId); });
  }

  function askOnce() {
    if (asked || !signedIn()) {
      return;
    }
    asked = true;
    // The two functions the native side calls are the page's own (native/apphost.js).
    post('backgroundFetch', { command: 'configure', callback: 'onBackgroundFetch',
      failureCallback: 'onBackgroundFetchFailed' });
  }

  session.onChange(askOnce);
  askOnce();
});
