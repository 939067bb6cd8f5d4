import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { Toaster } from 'sonner';
import './index.css';
import { Gate } from './shell/Gate.jsx';
import { useSession } from './stores.js';

// Who is signed in is the first thing every view needs: ask before the first render.
useSession.getState().refresh();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <BrowserRouter>
      <Gate />
      <Toaster theme="dark" position="bottom-right" richColors closeButton toastOptions={{ style: { background: '#120e20' } }} />
    </BrowserRouter>
  </StrictMode>,
);
