import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { uiConfig } from '../shared/vite-common.js';

const here = (p) => fileURLToPath(new URL(p, import.meta.url));

export default defineConfig(uiConfig({ root: here('.'), outDir: here('../../src/setup/webui/dist') }));
