// The one way the pages call the service, and what each of its answers
// means to the reader.

// The reader's text and a machine-readable kind (shown in #error's
// data-kind) for each answer that is not a success.
const PROBLEMS = {
  network: ['The service could not be reached. Check the connection and try again.', 'network'],
  401: ['The deletion token in this link is not this note\'s.', 'invalid-token'],
  404: ['There is no such note. It never existed, or it was deleted.', 'not-found'],
  410: ['This note is gone: it expired, or its last permitted view was used.', 'gone'],
  413: ['The note is larger than this service accepts.', 'too-large'],
  429: ['The service is busy. Wait a moment and try again.', 'busy'],
};

function problemFor(status, body) {
  const known = PROBLEMS[status];
  if (known) return { message: known[0], kind: known[1] };
  const detail = typeof body?.error === 'string' ? `: ${body.error}` : '';
  return { message: `The service refused the request (status ${status})${detail}.`, kind: 'service' };
}

// The JSON body of an answer, or null when it is not JSON.
async function jsonBody(response) {
  try {
    return await response.json();
  } catch {
    return null;
  }
}

// Calls the API at `path` below the service's base path, sending `json` as
// the body when given. Never sends cookies and never reads a cache. Resolves
// to { status, body, problem }: `problem` ({ message, kind }) is null for a
// success; a network failure has status 0.
export async function callService(base, path, { method = 'GET', json = undefined } = {}) {
  const init = { method, cache: 'no-store', credentials: 'omit' };
  if (json !== undefined) {
    init.headers = { 'Content-Type': 'application/json' };
    init.body = JSON.stringify(json);
  }
  let response;
  try {
    response = await fetch(`${base}/api/v1/${path}`, init);
  } catch {
    return { status: 0, body: null, problem: problemFor('network', null) };
  }
  const body = await jsonBody(response);
  return {
    status: response.status,
    body,
    problem: response.ok ? null : problemFor(response.status, body),
  };
}
