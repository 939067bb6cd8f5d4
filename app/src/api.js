import { toast } from 'sonner';
import { createApi } from './lib/api.js';

// The app's one API client: failures become toasts, and a refused session sends the online
// edition back to its sign-in page through the "kr:auth" window event.
// One toast per text: the several requests of one view that fail for one cause (a missing
// project, a stopped engine) show it once.
export const notify = (message) => toast.error(message, { id: 'api:' + message });

export const api = createApi({
  fetch: (...args) => window.fetch(...args),
  onAuth: () => window.dispatchEvent(new Event('kr:auth')),
  notify,
});

// For handlers that already told the user through the client: swallow the rejection.
export const ignore = () => {};
