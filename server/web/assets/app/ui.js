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

// The JSON body of an answer, or null when it is not JSON.
export async function jsonBody(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// The API's URL for `path` under the service's base path.
export function apiUrl(base, path) {
  return `${base}/api/v1/${path}`;
}

// Formats a Unix time in seconds for the reader's locale.
export function formatTime(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, {
    dateStyle: 'medium',
    timeStyle: 'short',
  });
}
