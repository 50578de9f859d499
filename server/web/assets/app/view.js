// The viewer: opens a note in the browser after the reader asks for it.
// Nothing is fetched on load, so a link preview never uses up a view.
import { decodeSealed, openSealed, OpenError } from './note_crypto.js';
import { basePath, noteId, readFragment } from './links.js';
import { $, apiUrl, copyText, formatTime, jsonBody, show, showError } from './ui.js';

const base = basePath(location.pathname);
const id = noteId(location.pathname);
const fragment = readFragment(location.hash.slice(1));
// The sealed fields once fetched: a second password try must not cost a view.
let fetched = null;

function askForPassword(prompt) {
  $('#password-prompt').textContent = prompt;
  show($('#password-row'));
}

// Fetches the note (one view). Returns its record, or null after an error.
async function fetchNote() {
  let response;
  try {
    response = await fetch(apiUrl(base, `notes/${encodeURIComponent(id)}`), {
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    showError('The service could not be reached. Check the connection and try again.', 'network');
    return null;
  }
  if (response.status === 404) {
    showError('There is no such note. It never existed, or it was deleted.', 'not-found');
    return null;
  }
  if (response.status === 410) {
    showError('This note is gone: it expired, or its last permitted view was used.', 'gone');
    return null;
  }
  const body = await jsonBody(response);
  if (!response.ok) {
    const detail = typeof body?.error === 'string' ? `: ${body.error}` : '';
    showError(`The service refused the request (status ${response.status})${detail}`, 'service');
    return null;
  }
  if (body === null || typeof body !== 'object') {
    showError('The service answered with something that is not a note.', 'corrupt');
    return null;
  }
  return body;
}

function describeLife(record) {
  const used = Number.isInteger(record.view_count) ? record.view_count : null;
  const limit = Number.isInteger(record.max_views) ? record.max_views : null;
  const last = limit !== null && used !== null && used >= limit;
  if (limit === null) {
    $('#views').textContent = 'No view limit.';
  } else if (last) {
    $('#views').textContent = `This was its last view (${used} of ${limit}).`;
  } else {
    const left = limit - used;
    $('#views').textContent =
        `${left} ${left === 1 ? 'view' : 'views'} left (${used} of ${limit} used).`;
  }
  $('#expiry').textContent = Number.isInteger(record.expires_at) ?
      `Expires ${formatTime(record.expires_at)}.` :
      'Never expires.';
  show($('#last-view'), last);
}

function showNote(text, record) {
  $('#note').textContent = text;
  if (record.content_type === 'markdown') $('#note').dataset.contentType = 'markdown';
  describeLife(record);
  show($('#before'), false);
  show($('#password-row'), false);
  show($('#shown'));
  $('#note').focus();
  $('#copy').addEventListener('click', () => copyText(text, $('#note'), $('#copy-status')));
  $('#download').addEventListener('click', () => {
    const extension = record.content_type === 'markdown' ? 'md' : 'txt';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    link.download = `note-${id}.${extension}`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  });
}

async function reveal() {
  const button = $('#reveal');
  button.disabled = true;
  showError(null);
  $('#status').textContent = 'Opening the note…';
  try {
    if (!fetched) {
      const record = await fetchNote();
      if (!record) return;
      try {
        fetched = { record, sealed: decodeSealed(record) };
      } catch (error) {
        showError(error.message, error.kind);
        return;
      }
    }
    const typed = $('#password-row').hidden ? [] : [$('#password').value];
    const passwords = typed.length ? typed : fragment.passwords;
    for (const password of passwords) {
      try {
        showNote(await openSealed(fetched.sealed, password), fetched.record);
        return;
      } catch (error) {
        if (!(error instanceof OpenError) || error.kind !== 'wrong-password') {
          showError(error.message, error.kind ?? 'corrupt');
          return;
        }
      }
    }
    showError(passwords.length ?
        'This password does not open the note. Check that the whole link was copied, ' +
        'including the part after #, or type the password below.' :
        'Type the note\'s password below.', 'wrong-password');
    askForPassword('Password (the note is already fetched: trying again uses no further view):');
    $('#password').focus();
  } finally {
    $('#status').textContent = '';
    button.disabled = false;
  }
}

async function deleteNote() {
  if (!window.confirm('Delete this note for everyone? This cannot be undone.')) return;
  showError(null);
  let response;
  try {
    response = await fetch(apiUrl(base, `notes/${encodeURIComponent(id)}`), {
      method: 'DELETE',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ deletion_token: fragment.token }),
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    showError('The service could not be reached. Check the connection and try again.', 'network');
    return;
  }
  if (response.ok) {
    show($('#before'), false);
    show($('#delete-section'), false);
    $('#status').textContent = 'The note has been deleted.';
    return;
  }
  const messages = {
    401: ['The deletion token in this link is not this note\'s.', 'invalid-token'],
    404: ['There is no such note. It never existed, or it was already deleted.', 'not-found'],
    410: ['This note is gone: it expired, or its last permitted view was used.', 'gone'],
  };
  const [message, kind] =
      messages[response.status] ?? [`The service refused to delete the note (status ${response.status}).`, 'service'];
  showError(message, kind);
}

if (id === null) {
  show($('#before'), false);
  showError('This link holds no note ID.', 'bad-link');
} else {
  if (fragment.passwords.length === 0) {
    askForPassword('This link holds no password. Type the note\'s password:');
  }
  show($('#delete-section'), fragment.token !== null);
  $('#delete').addEventListener('click', deleteNote);
  $('#password-form').addEventListener('submit', (event) => {
    event.preventDefault();
    reveal();
  });
}
