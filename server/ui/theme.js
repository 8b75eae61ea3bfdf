// The colour scheme: the system's (light or dark) unless the operator picks
// one, which this browser then remembers. The style sheet does the rest
// through the data-theme attribute of the root element.
const kKey = 'sorrel-theme';
const kChoices = ['system', 'light', 'dark'];

function apply(choice) {
  if (choice === 'light' || choice === 'dark') document.documentElement.dataset.theme = choice;
  else delete document.documentElement.dataset.theme;
}

function remembered() {
  try {
    const choice = window.localStorage.getItem(kKey);
    return kChoices.includes(choice) ? choice : 'system';
  } catch {
    return 'system';
  }
}

export function startThemeChoice(selectElement) {
  const choice = remembered();
  apply(choice);
  if (!selectElement) return;
  selectElement.value = choice;
  selectElement.addEventListener('change', () => {
    const picked = kChoices.includes(selectElement.value) ? selectElement.value : 'system';
    apply(picked);
    try {
      if (picked === 'system') window.localStorage.removeItem(kKey);
      else window.localStorage.setItem(kKey, picked);
    } catch {
      // Storage may be off; the choice then lasts until the page is closed.
    }
  });
}
