import { copyFileSync, createReadStream, mkdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath, URL } from 'node:url';
import vue from '@vitejs/plugin-vue';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { fieldManual } from './scripts/manual/vitePlugin.mjs';
import { generateWorker } from './scripts/offline/generateWorker.mjs';

const here = (path: string) => fileURLToPath(new URL(path, import.meta.url));

// The fonts come from their packages and are served at fixed addresses with their licences.
const fontFiles: Record<string, string> = {
  'assets/fonts/courier-prime/CourierPrime-Regular-latin.woff2':
    'node_modules/@fontsource/courier-prime/files/courier-prime-latin-400-normal.woff2',
  'assets/fonts/courier-prime/CourierPrime-Italic-latin.woff2':
    'node_modules/@fontsource/courier-prime/files/courier-prime-latin-400-italic.woff2',
  'assets/fonts/courier-prime/CourierPrime-Bold-latin.woff2':
    'node_modules/@fontsource/courier-prime/files/courier-prime-latin-700-normal.woff2',
  'assets/fonts/courier-prime/CourierPrime-BoldItalic-latin.woff2':
    'node_modules/@fontsource/courier-prime/files/courier-prime-latin-700-italic.woff2',
  'assets/fonts/courier-prime/OFL.txt': 'node_modules/@fontsource/courier-prime/LICENSE',
  'assets/fonts/caveat/Caveat-Variable-latin.woff2':
    'node_modules/@fontsource-variable/caveat/files/caveat-latin-wght-normal.woff2',
  'assets/fonts/caveat/OFL.txt': 'node_modules/@fontsource-variable/caveat/LICENSE',
};

// Every route that has a page of its own at build time gets a start document in its directory,
// so the host's static root answers it with 200; the client routes from the address anyway.
const startDocuments = [
  'folders/index.html',
  'cards/index.html',
  'offices/index.html',
  'manual/index.html',
  'manual/print/index.html',
  ...(JSON.parse(readFileSync(here('content/manual/manual.json'), 'utf8')) as { pages: { slug: string }[] }).pages.map(
    (page) => `manual/${page.slug}/index.html`,
  ),
  '200.html',
  '404.html',
];

function bundleFiles(): Plugin {
  let outDir: string | null = null;
  return {
    name: 'pavlet-bundle-files',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const path = (req.url ?? '').split('?')[0]!.replace(/^\//, '');
        const source = fontFiles[path];
        if (!source) return next();
        res.setHeader('Content-Type', path.endsWith('.txt') ? 'text/plain; charset=utf-8' : 'font/woff2');
        createReadStream(here(source)).pipe(res);
      });
    },
    // The faces are declared in the start document itself, outside the bundler's reach: their
    // addresses are fixed, not hashed assets.
    transformIndexHtml: {
      order: 'post',
      handler: () => [{ tag: 'style', children: readFileSync(here('src/styles/fonts.css'), 'utf8'), injectTo: 'head' }],
    },
    generateBundle() {
      for (const [fileName, source] of Object.entries(fontFiles)) {
        this.emitFile({ type: 'asset', fileName, source: readFileSync(here(source)) });
      }
    },
    writeBundle(options) {
      outDir = options.dir ?? here('dist');
      for (const fileName of startDocuments) {
        mkdirSync(dirname(join(outDir, fileName)), { recursive: true });
        copyFileSync(join(outDir, 'index.html'), join(outDir, fileName));
      }
    },
    // The offline worker precaches the start documents, so it is made once they are written.
    async closeBundle() {
      if (outDir) await generateWorker(outDir);
    },
  };
}

export default defineConfig({
  plugins: [vue(), fieldManual(), bundleFiles()],
  resolve: {
    alias: { '@': here('./src') },
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    include: ['tests/unit/**/*.spec.ts'],
    environment: 'node',
  },
});
