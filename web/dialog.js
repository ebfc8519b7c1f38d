// Modal dialogs built on <dialog>: a form with buttons, resolved with the button pressed (or
// null when dismissed with Escape).
import { h } from './dom.js';

// body: nodes; buttons: [{label, value, primary, danger}]. onOpen(dialog) may focus a field.
export function modal(title, body, buttons, { className = '', onOpen } = {}) {
  return new Promise((resolve) => {
    const dialog = h('dialog', { class: `modal ${className}`.trim(), 'aria-label': title });
    const form = h(
      'form',
      { method: 'dialog', class: 'modal-form' },
      h('h2', { class: 'modal-title' }, title),
      h('div', { class: 'modal-body' }, body),
      h(
        'div',
        { class: 'modal-buttons' },
        // Enter in a field submits with the first submit button: only the primary one is, so
        // Enter never picks Cancel (the others close the dialog with their value when clicked).
        buttons.map((b) =>
          h('button', {
            type: b.primary ? 'submit' : 'button',
            value: b.value,
            class: `btn${b.primary ? ' primary' : ''}${b.danger ? ' danger' : ''}`,
            onclick: b.primary ? null : () => dialog.close(b.value),
          }, b.label),
        ),
      ),
    );
    dialog.appendChild(form);
    dialog.addEventListener('close', () => {
      dialog.remove();
      resolve(dialog.returnValue || null);
    });
    document.body.appendChild(dialog);
    dialog.showModal();
    if (onOpen) onOpen(dialog);
  });
}

// Resolves true when the user confirms.
export async function confirmDialog(title, text, confirmLabel, { danger = false } = {}) {
  const answer = await modal(title, h('p', null, text), [
    { label: 'Cancel', value: 'cancel' },
    { label: confirmLabel, value: 'ok', primary: !danger, danger },
  ]);
  return answer === 'ok';
}
