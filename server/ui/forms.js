// Labelled form controls, the confirmation dialog, and the operator actions
// that change the workspace: each builds one tool call, shows it, and makes
// it only after the operator confirms.
import { call, forgetCounts } from './api.js';
import { h } from './dom.js';

let nextID = 0;
function freshID(stem) {
  nextID += 1;
  return `${stem}-${nextID}`;
}

// A control with its visible label (and an optional hint tied to it).
export function labelled(labelText, control, hint) {
  const id = control.id || freshID('f');
  control.id = id;
  const parts = [h('label', { for: id }, labelText), control];
  if (hint) {
    const hintID = `${id}-hint`;
    control.setAttribute('aria-describedby', hintID);
    parts.push(h('p', { class: 'hint', id: hintID }, hint));
  }
  return h('div', { class: 'field' }, parts);
}

export function input(name, value = '', extra = {}) {
  const el = h('input', { type: 'text', name, autocomplete: 'off', ...extra });
  el.value = value;
  return el;
}

export function textarea(name, value = '', extra = {}) {
  const el = h('textarea', { name, rows: '3', ...extra });
  el.value = value;
  return el;
}

// options: [value, label] pairs.
export function select(name, options, value = '') {
  const el = h('select', { name }, options.map(([v, label]) => h('option', { value: v }, label)));
  el.value = value;
  return el;
}

// Asks the operator to confirm one tool call; resolves true only on Confirm.
// Escape and Cancel decline; focus starts on Cancel.
export function confirmCall({ title, description, tool, args }) {
  const dialog = document.getElementById('confirm');
  dialog.querySelector('#confirm-title').textContent = title;
  dialog.querySelector('#confirm-text').textContent = description;
  dialog.querySelector('#confirm-call').textContent = `${tool} ${JSON.stringify(args, null, 2)}`;
  const ok = dialog.querySelector('#confirm-ok');
  const cancel = dialog.querySelector('#confirm-cancel');
  return new Promise((resolve) => {
    const finish = (confirmed) => {
      ok.onclick = null;
      cancel.onclick = null;
      dialog.oncancel = null;
      if (dialog.open) dialog.close();
      resolve(confirmed);
    };
    ok.onclick = () => finish(true);
    cancel.onclick = () => finish(false);
    dialog.oncancel = (event) => {
      event.preventDefault();
      finish(false);
    };
    dialog.showModal();
    cancel.focus();
  });
}

// One operator action as a form. build(form) gives {tool, args, description}
// or throws an Error whose message says what is missing; done(result) runs
// after the tool call succeeded.
export function operatorForm({ title, controls, submitLabel, build, done }) {
  const problem = h('p', { class: 'error', role: 'alert', hidden: true });
  const form = h('form', { class: 'operator', novalidate: true },
    h('fieldset', {}, h('legend', {}, title), controls, problem,
      h('button', { type: 'submit' }, submitLabel)));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    problem.hidden = true;
    let planned;
    try {
      planned = build(form);
    } catch (err) {
      problem.textContent = err.message;
      problem.hidden = false;
      return;
    }
    const confirmed = await confirmCall({ title, ...planned });
    if (!confirmed) return;
    try {
      const result = await call(planned.tool, planned.args);
      forgetCounts();
      await done(result);
    } catch (err) {
      problem.textContent = err.message;
      problem.hidden = false;
      problem.focus?.();
    }
  });
  return form;
}

// The trimmed value of a named control; fails with `missing` when empty.
export function valueOf(form, name, missing) {
  const value = form.elements[name].value.trim();
  if (!value && missing) throw new Error(missing);
  return value;
}
