// The page's build: one module script, one style sheet and the window-interface chunk, all with content-hashed
// names. The C++ build runs it with `--outDir` set to the folder that the application configuration names.
import { defineConfig } from 'vite';

export default defineConfig({
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    // The font files stay files of their own: the shell serves them from the embedded set.
    assetsInlineLimit: 0,
    emptyOutDir: true,
    reportCompressedSize: false,
    target: 'es2022',
  },
});
