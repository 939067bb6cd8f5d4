import { StrictMode } from 'react';
import { createPortal } from 'react-dom';
import { createRoot } from 'react-dom/client';
import { BrowserRouter } from 'react-router';
import { Toaster } from 'sonner';
import { LazyMotion, MotionConfig } from 'framer-motion';
import './index.css';
import { Gate } from './shell/Gate.jsx';
import { useSession } from './stores.js';
import { dropKeyRepeats } from './components/ui.jsx';
import { loadCode } from './lib/lazy.js';
import { codeEnv } from './shell/Shell.jsx';

// The animation library's features come in a chunk of their own after the first render,
// fetched as a view's code is (again while the engine is away).
const motionFeatures = () => loadCode(() => import('./components/motion.js'), codeEnv).then((m) => m.default);

// Who is signed in is the first thing every view needs: ask before the first render.
useSession.getState().refresh();
dropKeyRepeats();

createRoot(document.getElementById('root')).render(
  <StrictMode>
    <BrowserRouter>
      {/* Asked for less motion, the animation library moves nothing (fades stay). */}
      <LazyMotion features={motionFeatures}>
        <MotionConfig reducedMotion="user">
          <Gate />
        </MotionConfig>
      </LazyMotion>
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
