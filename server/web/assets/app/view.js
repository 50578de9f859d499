// The viewer: opens a note in the browser after the reader asks for it.
// Nothing is fetched on load, so a link preview never uses up a view.
import { decodeSealed, openSealed, OpenError } from './note_crypto.js';
import { basePath, noteId, readFragment } from './links.js';
import { callService } from './api.js';
import { renderMarkdown } from './markdown.js';
import { offerQrCode } from './qr_code.js';
import { $, checkSecureContext, copyText, formatTime, show, showError, showUnexpected } from './ui.js';

const base = basePath(location.pathname);
const id = noteId(location.pathname);
const fragment = readFragment(location.hash.slice(1));
const notePath = () => `notes/${encodeURIComponent(id)}`;
// The share link of a delete link: this address without the deletion token.
const shareLink = () => {
  const hash = location.hash.slice(1);
  return `${location.origin}${location.pathname}#${hash.slice(0, hash.indexOf('||'))}`;
};
// The sealed fields once fetched: a second password try must not cost a view.
let fetched = null;

// What only a delete link offers: its share link as a QR code, and deleting.
const ownerSections = ['#share-section', '#delete-section'];
let hideShareQr = () => {};

function hideOwnerSections() {
  hideShareQr();
  for (const section of ownerSections) show($(section), false);
}

function askForPassword(prompt) {
  $('#password-prompt').textContent = prompt;
  show($('#password-row'));
}

// Shows the service's refusal; when the note is gone (or never was), the
// buttons that would act on it go too.
function showProblem(problem) {
  if (problem.kind === 'not-found' || problem.kind === 'gone') {
    show($('#before'), false);
    hideOwnerSections();
  }
  showError(problem.message, problem.kind);
}

// Fetches the note (one view). Returns its record, or null after an error.
async function fetchNote() {
  const { body, problem } = await callService(base, notePath());
  if (problem) {
    showProblem(problem);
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
  // A note gone after this view no longer expires.
  if (last) {
    $('#expiry').textContent = '';
  } else {
    $('#expiry').textContent = Number.isInteger(record.expires_at) ?
        `Expires ${formatTime(record.expires_at)}.` :
        'Never expires.';
  }
  show($('#last-view'), last);
}

// Shows a Markdown note rendered, or its source.
function showFormat(rendered) {
  show($('#rendered'), rendered);
  show($('#note'), !rendered);
  $('#show-rendered').setAttribute('aria-pressed', String(rendered));
  $('#show-source').setAttribute('aria-pressed', String(!rendered));
}

function showNote(text, record) {
  $('#note').textContent = text;
  const markdown = record.content_type === 'markdown';
  if (markdown) {
    renderMarkdown(text, $('#rendered'));
    $('#show-rendered').addEventListener('click', () => showFormat(true));
    $('#show-source').addEventListener('click', () => showFormat(false));
    showFormat(true);
  }
  show($('#format-switch'), markdown);
  describeLife(record);
  show($('#before'), false);
  show($('#shown'));
  (markdown ? $('#rendered') : $('#note')).focus();
  $('#copy').addEventListener('click', () => copyText(text, $('#note'), $('#copy-status')));
  $('#download').addEventListener('click', () => {
    const extension = markdown ? 'md' : 'txt';
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob([text], { type: 'text/plain;charset=utf-8' }));
    link.download = `note-${id}.${extension}`;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  });
}

// The passwords to try: the one typed, or those of the link.
function passwordsToTry() {
  return $('#password-row').hidden ? fragment.passwords : [$('#password').value];
}

// Tries each password on the fetched note; true once one opened it.
async function tryPasswords(passwords) {
  for (const password of passwords) {
    try {
      showNote(await openSealed(fetched.sealed, password), fetched.record);
      return true;
    } catch (error) {
      if (!(error instanceof OpenError)) throw error;
      if (error.kind !== 'wrong-password') {
        showError(error.message, error.kind);
        return true;
      }
    }
  }
  return false;
}

async function reveal() {
  const typed = !$('#password-row').hidden;
  if (typed && $('#password').value === '') {
    showError('Type the note\'s password first, in the field above.', 'no-password');
    $('#password').focus();
    return;
  }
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
        if (!(error instanceof OpenError)) throw error;
        showError(error.message, error.kind);
        return;
      }
    }
    if (await tryPasswords(passwordsToTry())) return;
    showError(typed ?
        'This password does not open the note. Check it and try again.' :
        'The password in this link does not open the note. Check that the whole link was ' +
        'copied, including the part after #, or type the password in the field above.',
        'wrong-password');
    askForPassword('Password (the note is already fetched: trying again uses no further view):');
    $('#password').focus();
  } catch (error) {
    showUnexpected(error);
  } finally {
    $('#status').textContent = '';
    button.disabled = false;
  }
}

async function deleteNote() {
  if (!window.confirm('Delete this note for everyone? This cannot be undone.')) return;
  showError(null);
  try {
    const { problem } = await callService(base, notePath(),
        { method: 'DELETE', json: { deletion_token: fragment.token } });
    if (problem) {
      showProblem(problem);
      return;
    }
    show($('#before'), false);
    hideOwnerSections();
    $('#status').textContent = 'The note has been deleted.';
  } catch (error) {
    showUnexpected(error);
  }
}

if (!checkSecureContext()) {
  show($('#before'), false);
} else if (id === null) {
  show($('#before'), false);
  showError('This link holds no note ID.', 'bad-link');
} else {
  if (fragment.passwords.length === 0) {
    askForPassword('This link holds no password. Type the note\'s password:');
  }
  for (const section of ownerSections) show($(section), fragment.token !== null);
  hideShareQr = offerQrCode($('#show-share-qr'), $('#share-qr-box'), $('#share-qr'), shareLink);
  $('#delete').addEventListener('click', deleteNote);
  $('#password-form').addEventListener('submit', (event) => {
    event.preventDefault();
    reveal();
  });
}
