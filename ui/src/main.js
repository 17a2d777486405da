import { createApp } from 'vue'
import { createRouter, createWebHashHistory } from 'vue-router'
import App from './App.vue'
import './style.css'
// Shared by the main view and the overlays: kept in the entry module.
import './lib/service.js'

// Each view is its own chunk; the overlays are opened as index.html#/<name>.
const router = createRouter({
  history: createWebHashHistory(),
  routes: [
    { path: '/', component: () => import('./views/index.vue') },
    { path: '/time', component: () => import('./views/time.vue') },
    { path: '/buy', component: () => import('./views/buy.vue') },
    { path: '/bottom', component: () => import('./views/bottom.vue') },
    { path: '/barrage', component: () => import('./views/barrage.vue') },
    { path: '/:rest(.*)*', redirect: '/' },
  ],
})

createApp(App).use(router).mount('#app')
