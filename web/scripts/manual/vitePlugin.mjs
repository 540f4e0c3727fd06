// The field manual in the bundle: the module "virtual:field-manual" (`FieldManual` and
// `ManualLabels`, built from content/manual/ when the bundle is built), the figures' pictures in
// the asset directory under names that carry their content's hash, and the print file at
// "/manual/<pdf>". The development server answers the same addresses.

import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { buildFieldManual, contentDir, moduleCode, printDir } from './build.mjs';

const kId = 'virtual:field-manual';
const kResolved = `\0${kId}`;

export function fieldManual() {
  let built = null;
  const build = async () => (built ??= await buildFieldManual({ draft: process.env.PAVLET_MANUAL_DRAFT === '1' }));
  return {
    name: 'pavlet-field-manual',
    resolveId(id) {
      return id === kId ? kResolved : null;
    },
    async load(id) {
      if (id !== kResolved) return null;
      built = null;
      // the development server builds the module again when a source changes
      for (const dir of [contentDir, join(contentDir, 'figures')]) {
        if (!existsSync(dir)) continue;
        for (const file of readdirSync(dir)) if (/\.(md|json|webp)$/.test(file)) this.addWatchFile(join(dir, file));
      }
      try {
        return moduleCode(await build());
      } catch (failure) {
        this.error(`field manual: ${failure.message}`);
      }
    },
    async generateBundle() {
      const { manual, figureFiles } = await build();
      for (const { fileName, bytes } of figureFiles) this.emitFile({ type: 'asset', fileName, source: bytes });
      const pdf = join(printDir, manual.pdf);
      // A fresh version has no print file until `npm run manual:assets` makes one.
      if (existsSync(pdf)) this.emitFile({ type: 'asset', fileName: `manual/${manual.pdf}`, source: readFileSync(pdf) });
    },
    configureServer(server) {
      server.middlewares.use(async (req, res, next) => {
        const path = (req.url ?? '').split('?')[0];
        try {
          const { manual, figureFiles } = await build();
          const figure = figureFiles.find((f) => `/${f.fileName}` === path);
          if (figure) {
            res.setHeader('Content-Type', 'image/webp');
            return res.end(figure.bytes);
          }
          if (path === `/manual/${manual.pdf}` && existsSync(join(printDir, manual.pdf))) {
            res.setHeader('Content-Type', 'application/pdf');
            return res.end(readFileSync(join(printDir, manual.pdf)));
          }
        } catch {
          // the module's own load reports the failure
        }
        next();
      });
    },
  };
}
