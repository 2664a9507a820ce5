// Building the page's elements. Every text goes in as text (textContent), never as markup.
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

  function button(label, onclick, className) {
    return el('button', { type: 'button', className: className || '', text: label, onclick: onclick });
  }

  return { el: el, append: append, clear: clear, button: button };
});
