// A question asked as a desktop dialog asks it: modal, focus on the answer it suggests, Escape
// cancels, Return takes the suggested answer (or the focused button), focus goes back afterwards.
define('dialog', ['dom'], function (dom) {
  'use strict';

  var el = dom.el;

  // options: { title, text, confirm (the suggested answer's label), cancel, choice: { label, checked } }.
  // Resolves with null when cancelled, else with { checked } (the choice's state when it closed).
  function ask(options) {
    return new Promise(function (resolve) {
      var before = document.activeElement;
      var box = options.choice ? el('input', { type: 'checkbox', id: 'dialogChoice', checked: !!options.choice.checked })
        : null;
      var confirm = dom.button(options.confirm, function () { finish({ checked: box ? box.checked : false }); },
        'primary');
      confirm.id = 'dialogConfirm';
      var cancel = dom.button(options.cancel || 'Cancel', function () { finish(null); });
      cancel.id = 'dialogCancel';
      var dialog = el('dialog', { className: 'question', id: 'questionDialog', 'aria-labelledby': 'dialogTitle',
        'aria-describedby': 'dialogText' }, [
        el('h2', { id: 'dialogTitle', text: options.title }),
        el('p', { id: 'dialogText', text: options.text }),
        box ? el('label', { className: 'dialog-choice' }, [box, el('span', { text: options.choice.label })]) : null,
        el('div', { className: 'actions dialog-buttons' }, [cancel, confirm])
      ]);
      var finished = false;

      function finish(result) {
        if (finished) {
          return;
        }
        finished = true;
        if (dialog.open && typeof dialog.close === 'function') {
          dialog.close();
        }
        dialog.remove();
        if (before && before.isConnected && typeof before.focus === 'function') {
          before.focus();
        }
        resolve(result);
      }

      dialog.addEventListener('cancel', function (event) {
        event.preventDefault();
        finish(null);
      });
      dialog.addEventListener('keydown', function (event) {
        if (event.key === 'Escape') {
          event.preventDefault();
          event.stopPropagation();
          finish(null);
        } else if (event.key === 'Enter' && !event.altKey && !event.ctrlKey && !event.shiftKey &&
                   event.target.tagName !== 'BUTTON') {
          event.preventDefault();
          event.stopPropagation();
          confirm.click();
        }
      });
      document.body.appendChild(dialog);
      if (typeof dialog.showModal === 'function') {
        dialog.showModal();
      } else {
        dialog.setAttribute('open', '');
      }
      confirm.focus();
    });
  }

  return { ask: ask };
});
