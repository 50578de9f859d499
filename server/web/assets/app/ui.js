// Small helpers both pages share.

export const $ = (selector) => document.querySelector(selector);

export function show(element, visible = true) {
  element.hidden = !visible;
}

// Shows `message` in #error (kind in data-kind for automation), or clears it.
export function showError(message, kind = 'error') {
  const error = $('#error');
  error.textContent = message ?? '';
  error.dataset.kind = message ? kind : '';
  show(error, Boolean(message));
}

// Shows an error nothing in the page expected (a fault of the page itself,
// or of the browser), as such rather than as something the note did.
export function showUnexpected(error) {
  showError(`Something went wrong in this page: ${error?.message ?? error}. ` +
      'Reload the page and try again.', 'unexpected');
}

// Browsers give pages served over plain HTTP (other than from this computer)
// no WebCrypto, which sealing and opening need. Says so and returns false.
export function checkSecureContext() {
  if (window.isSecureContext) return true;
  showError('This page needs a secure connection: open it through an https:// address. ' +
      'Over plain HTTP the browser withholds the cryptography that seals and opens ' +
      'notes in the page.', 'insecure');
  return false;
}

// Puts `text` on the clipboard; falls back to selecting `fallback` where the
// asynchronous clipboard is not offered (pages served over plain HTTP to a
// remote reader).
export async function copyText(text, fallback, status) {
  try {
    await navigator.clipboard.writeText(text);
    status.textContent = 'Copied.';
  } catch {
    const selection = window.getSelection();
    selection.removeAllRanges();
    const range = document.createRange();
    range.selectNodeContents(fallback);
    selection.addRange(range);
    status.textContent = 'Selected: press Ctrl+C (or Cmd+C) to copy.';
  }
}

// Formats a Unix time in seconds for the reader's locale.
export function formatTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, {
    dateStyle: 'medium',
    timeStyle: 'short',
  });
}
