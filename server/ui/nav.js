// Moving between views from inside a view. The router (app.js) registers how
// a view is shown; views call navigate() so that typing in a search box or
// picking a filter updates the address and the results without losing the
// control that has keyboard focus.
let showView = null;
let pendingTyping = null;

export function setViewShower(show) {
  showView = show;
}

function pathOf(hash) {
  return hash.replace(/^#\/?/, '').split('?')[0];
}

// Goes to `hash`. A plain navigation behaves like following a link. With
// `keepFocus`, the view is rebuilt in place: the control that had focus keeps
// it (and, for a text box, what was typed since). While typing, each change
// replaces the address instead of adding to the history, so Back leaves the
// search rather than stepping through every letter.
export function navigate(hash, { keepFocus = false, typing = false } = {}) {
  if (!keepFocus && !typing) {
    window.location.hash = hash;
    return;
  }
  if (hash === window.location.hash) return;
  if (typing && pathOf(hash) === pathOf(window.location.hash)) {
    window.history.replaceState(null, '', hash);
  } else {
    window.history.pushState(null, '', hash);
  }
  showView({ moveFocus: false, keepFocus: true });
}

// Runs `action` once typing has paused. One timer serves every box on the
// page, so a view rebuilt while its box is being typed into never runs a
// stale search after a newer one.
export function afterTyping(action, delay = 250) {
  clearTimeout(pendingTyping);
  pendingTyping = setTimeout(() => {
    pendingTyping = null;
    action();
  }, delay);
}

// Forgets a search that was waiting for typing to pause (the operator went
// elsewhere meanwhile).
export function cancelTyping() {
  clearTimeout(pendingTyping);
  pendingTyping = null;
}
