import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'
import tailwindcss from '@tailwindcss/vite'
import { reportBundleSizes } from './build-tools/bundleSizes.js'

// The program embeds exactly three files (index.html, one script, one style
// sheet), so the build must never split chunks, inline a polyfill file or
// copy other assets next to them.
export default defineConfig({
  base: '/',
  plugins: [vue(), tailwindcss(), reportBundleSizes()],
  // Vue's compile-time flags: the page uses only the Composition API, ships no
  // devtools hook and never hydrates server-rendered markup.
  define: {
    __VUE_OPTIONS_API__: false,
    __VUE_PROD_DEVTOOLS__: false,
    __VUE_PROD_HYDRATION_MISMATCH_DETAILS__: false,
  },
  build: {
    outDir: 'static',
    emptyOutDir: true,
    assetsDir: 'assets',
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    // Small images (daisyUI's checkbox mark) become data: URLs instead of files.
    assetsInlineLimit: 100000,
    rolldownOptions: {
      // Slow plugins on a loaded machine are no news; the sizes are printed instead.
      checks: { pluginTimings: false },
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: 'assets/index-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
  },
})
