// The create form: seals the note in the page and uploads only the sealed
// bytes, the salt and the nonce. The password stays here, in the links.
import { generatePassword, sealNote, sealedRequestSize } from './note_crypto.js';
import { basePath, buildLinks } from './links.js';
import { callService } from './api.js';
import { offerQrCode } from './qr_code.js';
import { $, checkSecureContext, copyText, show, showError, showUnexpected } from './ui.js';

const base = basePath(location.pathname);
// The largest request body the service accepts, as it serves the page with
// it; null when the page does not say.
const setting = (name) => document.querySelector(`meta[name="${name}"]`)?.content ?? '';
const maxBody = Number.parseInt(setting('max-body'), 10) || null;
// Whether the service takes notes from this client; it says so per request.
const mayCreate = setting('may-create') !== 'no';
// After a note is made its password stays in the field, matching its link,
// until the form is used for the next note.
let passwordShared = false;

function newPassword() {
  $('#password').value = generatePassword();
  passwordShared = false;
}

// A whole number from a select, or null for its "never"/"no limit" choice.
function choice(select) {
  return select.value === '' ? null : Number(select.value);
}

function formatSize(bytes) {
  const mebibyte = 1024 * 1024;
  return bytes >= mebibyte ? `${(bytes / mebibyte).toFixed(1)} MiB` :
      `${(bytes / 1024).toFixed(1)} KiB`;
}

// Keeps only the choices of `select` the service takes: limits up to `most`,
// and no "never"/"no limit". The largest left is chosen when the chosen one
// went. Does nothing when the service sets no such limit.
function offerUpTo(select, most) {
  if (!Number.isInteger(most)) return;
  const removed = [...select.options].filter((o) => o.value === '' || Number(o.value) > most);
  const lost = removed.some((o) => o.selected);
  for (const option of removed) option.remove();
  if (lost && select.options.length > 0) select.selectedIndex = select.options.length - 1;
}

// The fields of the request but the sealed ones, as chosen in the form.
function chosenOptions() {
  return {
    content_type: $('#content-type').value,
    expires_in_days: choice($('#expires')),
    max_views: choice($('#max-views')),
  };
}

async function create(event) {
  event.preventDefault();
  showError(null);
  const text = $('#content').value;
  if (text === '') {
    showError('Write the note first: it cannot be empty.', 'empty');
    $('#content').focus();
    return;
  }
  const options = chosenOptions();
  const size = sealedRequestSize(new TextEncoder().encode(text).length, options);
  if (maxBody !== null && size > maxBody) {
    showError(`This note is too large for this service: sealed, it takes ${formatSize(size)}, ` +
        `and the service accepts at most ${formatSize(maxBody)}.`, 'too-large');
    $('#content').focus();
    return;
  }
  const password = $('#password').value;
  const button = $('#create');
  button.disabled = true;
  $('#status').textContent = 'Sealing and uploading…';
  try {
    const sealed = await sealNote(text, password);
    const { body, problem } =
        await callService(base, 'notes', { method: 'POST', json: { ...sealed, ...options } });
    if (problem || typeof body?.id !== 'string') {
      showError(problem?.message ?? 'The service did not say which note it stored.',
          problem?.kind ?? 'service');
      return;
    }
    const token = typeof body.deletion_token === 'string' ? body.deletion_token : null;
    const links = buildLinks(location.origin, base, body.id, password, token);
    hideShareQr();
    setLink($('#share-link'), links.share);
    setLink($('#delete-link'), links.delete);
    show($('#delete-row'), links.delete !== null);
    show($('#result'));
    $('#content').value = '';
    passwordShared = true;
    $('#share-link').focus();
  } catch (error) {
    showUnexpected(error);
  } finally {
    $('#status').textContent = '';
    button.disabled = false;
  }
}

function setLink(anchor, url) {
  anchor.textContent = url ?? '';
  anchor.href = url ?? '#';
}

const hideShareQr = offerQrCode($('#show-share-qr'), $('#share-qr-box'), $('#share-qr'),
    () => $('#share-link').textContent);
offerUpTo($('#max-views'), Number.parseInt(setting('max-views'), 10));
offerUpTo($('#expires'), Number.parseInt(setting('max-expiry-days'), 10));

if (!mayCreate) {
  // Said before anything is sealed, rather than refused after.
  showError('This service takes new notes only from its own network.', 'create-forbidden');
  for (const control of $('#create-form').elements) control.disabled = true;
} else if (checkSecureContext()) {
  newPassword();
  $('#create-form').addEventListener('submit', create);
  $('#new-password').addEventListener('click', newPassword);
  // Writing the next note gives it a password of its own.
  $('#content').addEventListener('input', () => {
    if (passwordShared) newPassword();
  });
  for (const [button, link] of [['#copy-share', '#share-link'], ['#copy-delete', '#delete-link']]) {
    $(button).addEventListener('click',
        () => copyText($(link).textContent, $(link), $('#copy-status')));
  }
} else {
  for (const control of $('#create-form').elements) control.disabled = true;
}
