// A share link drawn as a QR code, for opening the note on a phone. Drawn
// only when asked for and wiped when hidden: the code carries the whole link,
// password included, so it is never on screen by default.
import { showError } from './ui.js';

// The light margin, in modules, that scanners need around a code.
const QUIET_ZONE = 4;
// About how wide the drawn code is, in canvas pixels; the style sheet may
// shrink it to fit a narrow screen.
const TARGET_WIDTH = 320;

// Draws `text` on `canvas` as a QR code, dark on light whatever the page's
// colour scheme, as scanners expect. The generator is fetched the first time
// only, so the pages weigh no more for those who never ask for a code.
export async function drawQrCode(canvas, text) {
  const { correction, generate } = await import('lean-qr');
  const code = generate(text, { minCorrectionLevel: correction.M });
  const modules = code.size + 2 * QUIET_ZONE;
  const scale = Math.max(2, Math.floor(TARGET_WIDTH / modules));
  canvas.width = modules * scale;
  canvas.height = modules * scale;
  const context = canvas.getContext('2d');
  context.fillStyle = '#ffffff';
  context.fillRect(0, 0, canvas.width, canvas.height);
  context.fillStyle = '#000000';
  for (let y = 0; y < code.size; y++) {
    for (let x = 0; x < code.size; x++) {
      if (code.get(x, y)) {
        context.fillRect((x + QUIET_ZONE) * scale, (y + QUIET_ZONE) * scale, scale, scale);
      }
    }
  }
}

// Makes `button` show and hide `box`, which holds `canvas`, with the code of
// the link `link()` gives when the button is pressed. Returns a function that
// hides and wipes it, for when the link changes.
export function offerQrCode(button, box, canvas, link) {
  const label = button.textContent;
  const setShown = (shown) => {
    if (!shown) {
      canvas.width = 0;
      canvas.height = 0;
    }
    box.hidden = !shown;
    button.setAttribute('aria-expanded', String(shown));
    button.textContent = shown ? 'Hide QR code' : label;
  };
  button.addEventListener('click', async () => {
    if (!box.hidden) {
      setShown(false);
      return;
    }
    button.disabled = true;
    try {
      await drawQrCode(canvas, link());
      setShown(true);
    } catch {
      // Past a QR code's capacity (only a link with a very long password),
      // or the generator could not be fetched.
      showError('This link could not be drawn as a QR code. Copy it instead.', 'qr-failed');
    } finally {
      button.disabled = false;
    }
  });
  return () => setShown(false);
}
