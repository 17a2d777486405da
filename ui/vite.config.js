import { defineConfig } from 'vite'
import vue from '@vitejs/plugin-vue'

// The entry page goes out as one line, with no white space between elements.
function oneLineHtml() {
  return {
    name: 'tavori-one-line-html',
    transformIndexHtml: {
      order: 'post',
      handler: (html) => html.replace(/>\s+</g, '><').trim() + '\n',
    },
  }
}

function assetFileName(info) {
  const name = (info.names && info.names[0]) || info.name || ''
  const ext = name.includes('.') ? name.split('.').pop() : 'bin'
  return `static/${ext}/[name]-[hash][extname]`
}

export default defineConfig({
  base: '/',
  plugins: [vue(), oneLineHtml()],
  build: {
    target: 'es2020',
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      output: {
        entryFileNames: 'static/entry/[name]-[hash].js',
        chunkFileNames: 'static/chunk/[name]-[hash].js',
        assetFileNames: assetFileName,
        // The views and tabs loaded on demand are chunks of their own, named after
        // their files ("time", "LivePanel", ...); naming them here would pull the
        // modules they share with the entry into them.
        manualChunks(id) {
          if (id.includes('/node_modules/')) return '__vendor'
        },
      },
    },
  },
})
