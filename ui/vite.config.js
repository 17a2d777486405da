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
        manualChunks(id) {
          if (id.includes('/node_modules/')) return '__vendor'
          // One chunk per view, named after it ("index", "time", ...).
          const view = /\/src\/views\/(\w+)\.vue$/.exec(id)
          if (view) return view[1]
        },
      },
    },
  },
})
