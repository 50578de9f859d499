// The create form: seals the note in the page and uploads only the sealed
// bytes, the salt and the nonce. The password stays here, in the links.
import { generatePassword, sealNote } from './note_crypto.js';
import { basePath, buildLinks } from './links.js';
import { $, apiUrl, copyText, jsonBody, show, showError } from './ui.js';

const base = basePath(location.pathname);

function newPassword() {
  $('#password').value = generatePassword();
}

// A whole number from a select, or null for its "never"/"no limit" choice.
function choice(select) {
  return select.value === '' ? null : Number(select.value);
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
  const password = $('#password').value;
  const button = $('#create');
  button.disabled = true;
  $('#status').textContent = 'Sealing and uploading…';
  try {
    const sealed = await sealNote(text, password);
    const request = {
      encrypted_content: sealed.encrypted_content,
      salt: sealed.salt,
      nonce: sealed.nonce,
      content_type: $('#content-type').value,
      expires_in_days: choice($('#expires')),
      max_views: choice($('#max-views')),
    };
    let response;
    try {
      response = await fetch(apiUrl(base, 'notes'), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(request),
        cache: 'no-store',
        credentials: 'omit',
      });
    } catch {
      showError('The service could not be reached. Check the connection and try again.', 'network');
      return;
    }
    const body = await jsonBody(response);
    if (!response.ok || typeof body?.id !== 'string') {
      const detail = typeof body?.error === 'string' ? `: ${body.error}` : '';
      showError(`The service did not store the note (status ${response.status})${detail}`,
          'service');
      return;
    }
    const token = typeof body.deletion_token === 'string' ? body.deletion_token : null;
    const links = buildLinks(location.origin, base, body.id, password, token);
    setLink($('#share-link'), links.share);
    setLink($('#delete-link'), links.delete);
    show($('#delete-row'), links.delete !== null);
    show($('#result'));
    $('#content').value = '';
    newPassword();
    $('#share-link').focus();
  } finally {
    $('#status').textContent = '';
    button.disabled = false;
  }
}

function setLink(anchor, url) {
  anchor.textContent = url ?? '';
  anchor.href = url ?? '#';
}

newPassword();
$('#create-form').addEventListener('submit', create);
$('#new-password').addEventListener('click', newPassword);
for (const [button, link] of [['#copy-share', '#share-link'], ['#copy-delete', '#delete-link']]) {
  $(button).addEventListener('click', () => copyText($(link).textContent, $(link), $('#copy-status')));
}
