// Writes the offline worker "/sw.js" (and the worker toolkit's runtime module beside it) into a
// finished build. Runs after the start documents are in place, since they are precached too.
//
// Precached: the start documents, the rendered routes keyed by their addresses without
// "index.html"; the script modules, style sheets and the engine's WebAssembly (their names carry
// a content hash, so they need no revision); the icons, the board textures, the fonts and the web app manifest
// (MD5 revisions). Not precached: the manual's figures and print file, the font licences,
// "site.webmanifest", "robots.txt" and the worker itself.

import { generateSW } from 'workbox-build';

/**
 * A start document's address: "index.html" → "/", "folders/index.html" → "folders". "200.html"
 * and "404.html" keep their names: the host's web root serves them only under those (it answers
 * "/200" with the start document and status 404, which would fail the worker's install).
 */
export function startDocumentAddress(url) {
  if (url === 'index.html') return './';
  if (url.endsWith('/index.html')) return url.slice(0, -'/index.html'.length);
  return url;
}

export const kYear = 365 * 24 * 60 * 60;

export function workerConfig(outDir) {
  return {
    globDirectory: outDir,
    swDest: `${outDir}/sw.js`,
    globPatterns: [
      '**/*.html',
      'assets/**/*.{js,css,wasm}',
      'assets/fonts/**/*.woff2',
      'board/*.webp',
      '*.{ico,png}',
      'manifest.webmanifest',
    ],
    globIgnores: ['sw.js', 'workbox-*.js', 'assets/manual/**', 'manual/*.pdf'],
    // hashed by the bundler: the name is the revision
    dontCacheBustURLsMatching: /^assets\/(?!fonts\/)[^/]+-[A-Za-z0-9_-]{8,}\.(?:js|css|wasm)$/,
    maximumFileSizeToCacheInBytes: 16 * 1024 * 1024,
    manifestTransforms: [
      async (entries) => ({
        manifest: entries.map((entry) => ({ ...entry, url: startDocumentAddress(entry.url) })),
        warnings: [],
      }),
    ],
    navigateFallback: '/',
    navigateFallbackDenylist: [/^\/api\//, /^\/media\//, /\.pdf$/],
    // an updated worker waits until no page uses the old one, unless a page asks it to take over
    skipWaiting: false,
    clientsClaim: false,
    cleanupOutdatedCaches: true,
    inlineWorkboxRuntime: false,
    sourcemap: false,
    mode: 'production',
    runtimeCaching: [
      {
        urlPattern: ({ url, sameOrigin }) => sameOrigin && url.pathname.includes('/api/'),
        handler: 'NetworkOnly',
        method: 'GET',
      },
      {
        urlPattern: ({ url, sameOrigin }) => sameOrigin && url.pathname.includes('/media/'),
        handler: 'CacheFirst',
        method: 'GET',
        options: {
          cacheName: 'pavlet-media',
          expiration: { maxEntries: 500, maxAgeSeconds: kYear },
          cacheableResponse: { statuses: [0, 200] },
          // a range is cut from the stored whole file
          rangeRequests: true,
        },
      },
      {
        urlPattern: ({ url, sameOrigin }) => sameOrigin && url.pathname.includes('/manual/fig-') && url.pathname.endsWith('.webp'),
        handler: 'CacheFirst',
        method: 'GET',
        options: {
          cacheName: 'pavlet-manual-figures',
          expiration: { maxEntries: 60, maxAgeSeconds: kYear },
          cacheableResponse: { statuses: [0, 200] },
        },
      },
    ],
  };
}

/** Generates the worker for the build in `outDir`; answers the precache list's size. */
export async function generateWorker(outDir) {
  const { count, size, warnings } = await generateSW(workerConfig(outDir));
  for (const warning of warnings) console.warn(`offline worker: ${warning}`);
  return { count, size };
}
