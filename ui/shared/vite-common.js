// Build settings shared by both UIs: one hashed script and one stylesheet under assets/, no
// code splitting, no preload polyfill, and output that depends only on the sources, so a
// rebuild of unchanged sources gives byte-identical files (scripts/check-ui relies on it).
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import react from '@vitejs/plugin-react';

const require = createRequire(import.meta.url);

// Fluent icons as data, resolved at build time from the icon set package, so the UIs never
// fetch an icon at run time: import homeIcon from '~icons/fluent/home-24-regular'.
function fluentIcons() {
  const prefix = '~icons/fluent/';
  let set;
  const load = () => (set ??= JSON.parse(readFileSync(require.resolve('@iconify-json/fluent/icons.json'), 'utf8')));
  return {
    name: 'fluent-icons',
    resolveId(id) {
      return id.startsWith(prefix) ? '\0' + id : null;
    },
    load(id) {
      if (!id.startsWith('\0' + prefix)) return null;
      const name = id.slice(prefix.length + 1);
      const s = load();
      const alias = s.aliases?.[name];
      const icon = s.icons[name] ?? (alias && s.icons[alias.parent]);
      if (!icon) throw new Error(`unknown Fluent icon "${name}"`);
      const data = { body: icon.body, width: icon.width ?? s.width ?? 16, height: icon.height ?? s.height ?? 16 };
      return `export default ${JSON.stringify(data)};`;
    },
  };
}

// RAVO_UI_OUT builds elsewhere (scripts/check-ui compares that build with the committed one).
export function uiConfig({ root, outDir }) {
  return {
    root,
    base: '/',
    logLevel: 'warn',
    plugins: [react(), fluentIcons()],
    build: {
      outDir: process.env.RAVO_UI_OUT || outDir,
      emptyOutDir: true,
      target: 'es2022',
      modulePreload: false,
      cssCodeSplit: false,
      reportCompressedSize: false,
      chunkSizeWarningLimit: 2048,
      rollupOptions: {
        output: {
          inlineDynamicImports: true,
          entryFileNames: 'assets/index-[hash].js',
          assetFileNames: 'assets/index-[hash][extname]',
        },
      },
    },
  };
}
