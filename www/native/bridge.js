// The page's half of the native bridge: messages to the host, and the module loader that the
// host's scripts reach through `require`.
(function () {
  'use strict';

  var handlers = (window.webkit && window.webkit.messageHandlers) || {};

  // Posts one script message; answers whether the host offers that name.
  function postNative(name, body) {
    var handler = handlers[name];
    if (!handler) {
      return false;
    }
    handler.postMessage(body === undefined ? {} : body);
    return true;
  }

  // A small AMD loader: modules are defined by name, `require` takes a list of names and a
  // callback, or one name and answers the module at once.
  var modules = {};
  var waiting = [];

  function define(name, dependencies, factory) {
    if (typeof dependencies === 'function') {
      factory = dependencies;
      dependencies = [];
    }
    modules[name] = { value: undefined, ready: false, factory: factory, dependencies: dependencies };
    flush();
  }

  function resolve(name) {
    var module = modules[name];
    if (!module) {
      return { found: false };
    }
    if (!module.ready) {
      var args = [];
      for (var i = 0; i < module.dependencies.length; i++) {
        var dependency = resolve(module.dependencies[i]);
        if (!dependency.found) {
          return { found: false };
        }
        args.push(dependency.value);
      }
      module.value = module.factory.apply(null, args);
      module.ready = true;
    }
    return { found: true, value: module.value };
  }

  function tryRun(request) {
    var values = [];
    for (var i = 0; i < request.names.length; i++) {
      var result = resolve(request.names[i]);
      if (!result.found) {
        return false;
      }
      values.push(result.value);
    }
    if (request.callback) {
      request.callback.apply(null, values);
    }
    return true;
  }

  function flush() {
    var pending = waiting;
    waiting = [];
    for (var i = 0; i < pending.length; i++) {
      if (!tryRun(pending[i])) {
        waiting.push(pending[i]);
      }
    }
  }

  function require(names, callback) {
    if (typeof names === 'string') {
      var result = resolve(names);
      if (!result.found) {
        throw new Error('Module not loaded: ' + names);
      }
      return result.value;
    }
    var request = { names: names, callback: callback };
    if (!tryRun(request)) {
      waiting.push(request);
    }
  }
  define.amd = {};

  window.define = define;
  window.require = require;
  window.NativeBridge = { post: postNative };
})();
