import { createApp } from 'vue'
import { createRouter, createWebHashHistory } from 'vue-router'
import App from './App.vue'
import './style.css'
// The main view and its first tab are in the entry chunk (the first paint);
// the other tabs and the overlays load when they are opened.
import IndexView from './views/index.vue'

// The overlays are opened as index.html#/<name>.
const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', component: IndexView },
    { path: '/time', component: () => import('./views/time.vue') },
    { path: '/buy', component: () => import('./views/buy.vue') },
    { path: '/bottom', component: () => import('./views/bottom.vue') },
    { path: '/barrage', component: () => import('./views/barrage.vue') },
    { path: '/:rest(.*)*', redirect: '/' },
  ],
})

// The web view's own menu (back, forward, reload) has no place here: reloading
// would drop unsaved edits. Text fields keep theirs (copy, paste).
document.addEventListener('contextmenu', (e) => {
  const t = e.target
  const editable = t instanceof Element && (t.closest('input, textarea, [contenteditable]:not([contenteditable="false"])'))
  if (!editable) e.preventDefault()
})

createApp(App).use(router).mount('#app')
