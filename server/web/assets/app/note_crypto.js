// The note format in the browser: the same bytes the command-line client
// reads and writes. The key comes from WebCrypto's PBKDF2; the cipher is
// @noble/ciphers' XChaCha20-Poly1305, bundled with the page's code.
import { xchacha20poly1305 } from '@noble/ciphers/chacha';

export const SALT_BYTES = 16;
export const NONCE_BYTES = 24;
const TAG_BYTES = 16;
export const KEY_ITERATIONS = 100000;
export const PASSWORD_LENGTH = 24;
const PASSWORD_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_';
const BASE64_ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';
const BASE64_VALUES = new Map([...BASE64_ALPHABET].map((c, i) => [c, i]));

// Why a note did not open; the pages tell the reader which one happened.
export class OpenError extends Error {
  constructor(kind, message) {
    super(message);
    this.kind = kind; // 'corrupt' (a malformed record) or 'wrong-password' (the tag check failed)
  }
}

// Standard Base64 with '=' padding (RFC 4648 section 4).
export function toBase64(bytes) {
  let out = '';
  let i = 0;
  for (; i + 2 < bytes.length; i += 3) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += BASE64_ALPHABET[n >> 18] + BASE64_ALPHABET[(n >> 12) & 63] +
        BASE64_ALPHABET[(n >> 6) & 63] + BASE64_ALPHABET[n & 63];
  }
  const rest = bytes.length - i;
  if (rest === 1) {
    const n = bytes[i] << 16;
    out += BASE64_ALPHABET[n >> 18] + BASE64_ALPHABET[(n >> 12) & 63] + '==';
  } else if (rest === 2) {
    const n = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += BASE64_ALPHABET[n >> 18] + BASE64_ALPHABET[(n >> 12) & 63] +
        BASE64_ALPHABET[(n >> 6) & 63] + '=';
  }
  return out;
}

// Strict Base64: padding required, no white space, no URL-safe characters, no
// stray bits in the last character. Returns null for anything else.
export function fromBase64(text) {
  if (typeof text !== 'string' || text.length % 4 !== 0) return null;
  const padding = text.endsWith('==') ? 2 : text.endsWith('=') ? 1 : 0;
  const length = (text.length / 4) * 3 - padding;
  const out = new Uint8Array(length);
  let o = 0;
  for (let i = 0; i < text.length; i += 4) {
    const last = i + 4 === text.length;
    let n = 0;
    for (let j = 0; j < 4; j++) {
      const c = text[i + j];
      const v = BASE64_VALUES.get(c);
      if (v !== undefined) {
        n = (n << 6) | v;
      } else if (c === '=' && last && j >= 4 - padding) {
        n <<= 6;
      } else {
        return null;
      }
    }
    const chunk = [(n >> 16) & 255, (n >> 8) & 255, n & 255];
    if (last && padding > 0 && chunk.slice(3 - padding).some((b) => b !== 0)) return null;
    for (const b of chunk.slice(0, last ? 3 - padding : 3)) out[o++] = b;
  }
  return out;
}

// 24 characters, each random byte mapped to the alphabet at byte mod 64.
export function generatePassword() {
  const bytes = crypto.getRandomValues(new Uint8Array(PASSWORD_LENGTH));
  const password = Array.from(bytes, (b) => PASSWORD_ALPHABET[b & 63]).join('');
  bytes.fill(0);
  return password;
}

// PBKDF2-HMAC-SHA-256 over the password's UTF-8 bytes, exactly as typed.
export async function deriveKey(password, salt) {
  const secret = new TextEncoder().encode(password);
  try {
    const material = await crypto.subtle.importKey('raw', secret, 'PBKDF2', false, ['deriveBits']);
    const bits = await crypto.subtle.deriveBits(
        { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: KEY_ITERATIONS }, material, 256);
    return new Uint8Array(bits);
  } finally {
    secret.fill(0);
  }
}

// Seals `text` under `password`. `salt` and `nonce` are fresh random bytes
// unless given (for known-answer checks). Returns the three Base64 fields of
// a CreateNoteRequest.
export async function sealNote(text, password, salt = undefined, nonce = undefined) {
  salt ??= crypto.getRandomValues(new Uint8Array(SALT_BYTES));
  nonce ??= crypto.getRandomValues(new Uint8Array(NONCE_BYTES));
  const key = await deriveKey(password, salt);
  const plain = new TextEncoder().encode(text);
  try {
    const sealed = xchacha20poly1305(key, nonce).encrypt(plain);
    return { encrypted_content: toBase64(sealed), salt: toBase64(salt), nonce: toBase64(nonce) };
  } finally {
    key.fill(0);
    plain.fill(0);
  }
}

// The size in bytes of the request that creates a note of `plainBytes`
// UTF-8 bytes with `options` (its other, ASCII fields), known before sealing:
// Base64 turns every 3 bytes into 4 characters.
export function sealedRequestSize(plainBytes, options) {
  const base64 = (bytes) => 4 * Math.ceil(bytes / 3);
  const skeleton = JSON.stringify({ encrypted_content: '', salt: '', nonce: '', ...options });
  return skeleton.length + base64(plainBytes + TAG_BYTES) + base64(SALT_BYTES) +
      base64(NONCE_BYTES);
}

// Checks and decodes the sealed fields of a NoteResponse; throws OpenError('corrupt').
export function decodeSealed(record) {
  const sealed = fromBase64(record?.encrypted_content);
  const salt = fromBase64(record?.salt);
  const nonce = fromBase64(record?.nonce);
  if (!sealed || !salt || !nonce || salt.length !== SALT_BYTES || nonce.length !== NONCE_BYTES ||
      sealed.length < TAG_BYTES) {
    throw new OpenError('corrupt', 'The note arrived damaged and cannot be opened.');
  }
  return { sealed, salt, nonce };
}

// Opens decoded sealed fields with `password`; returns the text or throws OpenError.
export async function openSealed({ sealed, salt, nonce }, password) {
  const key = await deriveKey(password, salt);
  let plain;
  try {
    plain = xchacha20poly1305(key, nonce).decrypt(sealed);
  } catch {
    throw new OpenError('wrong-password',
        'This password does not open the note (or the note was altered on the way).');
  } finally {
    key.fill(0);
  }
  try {
    return new TextDecoder('utf-8', { fatal: true, ignoreBOM: true }).decode(plain);
  } catch {
    throw new OpenError('corrupt', 'The note opened but is not valid UTF-8 text.');
  } finally {
    plain.fill(0);
  }
}
