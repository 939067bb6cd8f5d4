import { StrictMode } from 'react';
import { createPortal } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { Toaster } from 'sonner';
import './index.css';
import { Gate } from './shell/Gate.jsx';
import { useSession } from './stores.js';
import { dropKeyRepeats } from './components/ui.jsx';

// Who is signed in is the first thing every view needs: ask before the first render.
useSession.getState().refresh();
dropKeyRepeats();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <BrowserRouter>
      <Gate />
      {/* Beside the page, not in it: an open modal holds the page but not the toasts. */}
      {createPortal(
        <div data-kr-live="">
          <Toaster theme="dark" position="bottom-right" richColors closeButton toastOptions={{ style: { background: '#120e20' } }} />
        </div>,
        document.body,
      )}
    </BrowserRouter>
  </StrictMode>,
);
