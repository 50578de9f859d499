// Bundles the page's scripts with the libraries they import from
// node_modules (installed from package-lock.json), keeping only the code the
// page calls. Run at build time:
//   node bundle.mjs <output folder> <manifest>
// writes app/*.js and app/licenses.txt below the folder and lists them in the
// manifest, one "asset|<served name>|<path>" line each, for embed_assets.cmake.
import { build } from 'esbuild';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const [outputDir, manifest] = process.argv.slice(2);
if (!outputDir || !manifest) throw new Error('usage: node bundle.mjs <output folder> <manifest>');
const appDir = resolve(outputDir, 'app');
const sources = fileURLToPath(new URL('assets/app/', import.meta.url));
// Packages and the alias below are looked up from this folder in the source
// tree, wherever the build folder is and whatever folder the build runs in;
// the metafile's paths are relative to it.
const workingDir = fileURLToPath(new URL('.', import.meta.url));

const result = await build({
  // note_crypto is an entry of its own so that the browser tests can check
  // the note format in the page; neither page loads it.
  entryPoints: ['create', 'view', 'note_crypto'].map((name) => join(sources, `${name}.js`)),
  absWorkingDir: workingDir,
  outdir: appDir,
  bundle: true,
  splitting: true,
  format: 'esm',
  minify: true,
  charset: 'utf8',
  legalComments: 'none',
  chunkNames: 'chunk-[hash]',
  banner: { js: '/* The bundled libraries and their licences: licenses.txt */' },
  metafile: true,
  // markdown-it takes only the decoders from the entities package, whose
  // index would also bring in its 23 KB encoding table.
  alias: { entities: 'entities/lib/decode.js' },
  logLevel: 'warning',
});

// The licence of every package the bundles hold, from its own folder.
const packages = new Set();
for (const input of Object.keys(result.metafile.inputs)) {
  const match = input.match(/^(.*node_modules\/(?:@[^/]+\/)?[^/]+)\//);
  if (match) packages.add(resolve(workingDir, match[1]));
}
const licenses = [...packages].sort().map((dir) => {
  const { name, version } = JSON.parse(readFileSync(join(dir, 'package.json'), 'utf8'));
  const file = readdirSync(dir).find((f) => /^licen[cs]e/i.test(f));
  if (!file) throw new Error(`${name} ships no licence file`);
  return `${name} ${version}\n\n${readFileSync(join(dir, file), 'utf8').trim()}\n`;
});
writeFileSync(join(appDir, 'licenses.txt'), licenses.join(`\n${'-'.repeat(72)}\n\n`));

const outputs = [
  ...Object.keys(result.metafile.outputs).map((path) => resolve(workingDir, path)),
  join(appDir, 'licenses.txt'),
];
const lines = outputs.map((path) => `asset|app/${relative(appDir, path)}|${path}`);
writeFileSync(manifest, lines.sort().join('\n') + '\n');
