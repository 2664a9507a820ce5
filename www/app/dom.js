// Building the page's elements. Every text goes in as text (textContent), never as markup; server
// text with simple markup goes through `markup`, which rebuilds an allowed few elements itself.
define('dom', function () {
  'use strict';

  // el('div', {className: 'x', onclick: fn, dataset: {id: '1'}}, ['text', child, ...])
  function el(tag, props, children) {
    var node = document.createElement(tag);
    Object.keys(props || {}).forEach(function (key) {
      var value = props[key];
      if (value === undefined || value === null) {
        return;
      }
      if (key === 'text') {
        node.textContent = String(value);
      } else if (key === 'dataset') {
        Object.keys(value).forEach(function (name) { node.dataset[name] = value[name]; });
      } else if (key.slice(0, 2) === 'on' && typeof value === 'function') {
        node.addEventListener(key.slice(2), value);
      } else if (key === 'className' || key === 'value' || key === 'checked' || key === 'disabled' ||
                 key === 'type' || key === 'tabIndex' || key === 'placeholder' || key === 'selected') {
        node[key] = value;
      } else {
        node.setAttribute(key, String(value));
      }
    });
    append(node, children);
    return node;
  }

  function append(node, children) {
    (Array.isArray(children) ? children : [children]).forEach(function (child) {
      if (child === undefined || child === null || child === false) {
        return;
      }
      node.appendChild(typeof child === 'object' ? child : document.createTextNode(String(child)));
    });
    return node;
  }

  function clear(node) {
    node.textContent = '';
    return node;
  }

  // Server text with simple markup ("<b>", "<i>", "<br>"), as a person expects to read it. The text
  // is parsed in an inert document (nothing in it runs or loads); only its text, line breaks and the
  // allowed emphasis come back, as new nodes without attributes.
  var kept = { B: 'b', STRONG: 'strong', I: 'i', EM: 'em', U: 'u' };
  var dropped = { SCRIPT: true, STYLE: true, TEMPLATE: true, NOSCRIPT: true, IFRAME: true, OBJECT: true, EMBED: true,
    SVG: true, MATH: true, HEAD: true, TITLE: true, TEXTAREA: true, SELECT: true };
  var kMaxMarkupDepth = 16;

  function rebuild(source, target, depth) {
    Array.prototype.forEach.call(source.childNodes, function (node) {
      if (node.nodeType === 3) {
        target.appendChild(document.createTextNode(node.nodeValue));
        return;
      }
      if (node.nodeType !== 1) {
        return;
      }
      var name = node.nodeName.toUpperCase();
      if (dropped[name]) {
        return;
      }
      if (name === 'BR') {
        target.appendChild(document.createElement('br'));
        return;
      }
      if (depth >= kMaxMarkupDepth) {
        target.appendChild(document.createTextNode(node.textContent));
        return;
      }
      var into = kept[name] ? target.appendChild(document.createElement(kept[name])) : target;
      rebuild(node, into, depth + 1);
      if (name === 'P' || name === 'DIV' || name === 'LI') {
        target.appendChild(document.createElement('br'));
      }
    });
  }

  function markup(text) {
    var fragment = document.createDocumentFragment();
    var parsed = new DOMParser().parseFromString(String(text || ''), 'text/html');
    if (parsed.body) {
      rebuild(parsed.body, fragment, 0);
    }
    while (fragment.lastChild && fragment.lastChild.nodeName === 'BR') {
      fragment.removeChild(fragment.lastChild);
    }
    return fragment;
  }

  function button(label, onclick, className) {
    return el('button', { type: 'button', className: className || '', text: label, onclick: onclick });
  }

  // A button whose action waits on an answer says so until it comes: disabled, with a spinner
  // beside `text`. `idle` gives it back with `label`.
  function busy(node, text) {
    node.disabled = true;
    node.classList.add('busy');
    clear(node);
    node.appendChild(el('span', { className: 'spinner', 'aria-hidden': 'true' }));
    node.appendChild(document.createTextNode(text));
  }

  function idle(node, label, enabled) {
    node.classList.remove('busy');
    node.textContent = label;
    node.disabled = !enabled;
  }

  return { el: el, append: append, clear: clear, button: button, markup: markup, busy: busy, idle: idle };
});
