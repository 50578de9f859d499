// Reading and building note links: `<server>/view/<id>#<password>` and
// `<server>/view/<id>#<password>||<token>`. The fragment never reaches the
// service; only this page reads it.

// The service's base path for a page at `pathname`: everything before the
// last "/view/" of a viewer, or the folder of the create page. Keeps the page
// working behind a proxy that serves the service under a path prefix.
export function basePath(pathname) {
  const view = pathname.lastIndexOf('/view/');
  if (view >= 0) return pathname.slice(0, view);
  return pathname.slice(0, pathname.lastIndexOf('/'));
}

// The note ID of a viewer path, or null when the path holds none.
export function noteId(pathname) {
  const view = pathname.lastIndexOf('/view/');
  if (view < 0) return null;
  const id = safeDecode(pathname.slice(view + '/view/'.length));
  return id && !id.includes('/') ? id : null;
}

function safeDecode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return null;
  }
}

// What a fragment (without its '#') holds: the passwords to try, in order,
// and the deletion token of a delete link. Browsers percent-encode some
// characters of a fragment (a space becomes %20), so each reading is tried
// as given and then percent-decoded. A chosen password may itself hold
// "||", so the whole fragment is tried last.
export function readFragment(fragment) {
  const candidates = [];
  const add = (password) => {
    if (password !== null && !candidates.includes(password)) candidates.push(password);
  };
  let token = null;
  const split = fragment.indexOf('||');
  if (split >= 0) {
    const rest = fragment.slice(split + 2);
    const end = rest.indexOf('||');
    token = safeDecode(end >= 0 ? rest.slice(0, end) : rest);
    add(fragment.slice(0, split));
    add(safeDecode(fragment.slice(0, split)));
  }
  add(fragment);
  add(safeDecode(fragment));
  return { passwords: fragment === '' ? [] : candidates, token: token || null };
}

// The share link and the delete link of a new note, in the form the
// command-line client prints (nothing percent-encoded).
export function buildLinks(origin, base, id, password, token) {
  const share = `${origin}${base}/view/${id}#${password}`;
  return { share, delete: token ? `${share}||${token}` : null };
}
