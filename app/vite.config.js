import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import tailwindcss from '@tailwindcss/vite';

// The engine serves the built files; during development the dev server forwards the API,
// the event stream and media to an engine on its default address.
const engine = process.env.KR_ENGINE || 'http://127.0.0.1:7788';

export default defineConfig({
  plugins: [react(), tailwindcss()],
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    // The shell with the workshop is one module; the other views are chunks loaded on demand.
    chunkSizeWarningLimit: 1024,
  },
  server: {
    port: 5173,
    proxy: {
      '/api': { target: engine, changeOrigin: false },
      '/media': { target: engine, changeOrigin: false },
    },
  },
});
