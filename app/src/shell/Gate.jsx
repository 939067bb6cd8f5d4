import { useEffect } from 'react';
import { useSession } from '../stores.js';
import { editionOf } from '../lib/vocab.js';
import { useInterval } from '../hooks.js';
import { Spinner } from '../components/ui.jsx';
import { Shell } from './Shell.jsx';
import { SignIn } from '../views/SignIn.jsx';

// Tells the editions and the signed-in state apart before anything else renders.
export function Gate() {
  const me = useSession((s) => s.me);
  const error = useSession((s) => s.error);
  const refresh = useSession((s) => s.refresh);
  const signedOut = useSession((s) => s.signedOut);

  useInterval(refresh, 4000, { active: !me, immediate: true });

  useEffect(() => {
    window.addEventListener('kr:auth', signedOut);
    return () => window.removeEventListener('kr:auth', signedOut);
  }, [signedOut]);

  const edition = editionOf(me);
  useEffect(() => {
    if (me && edition.key === 'saas') document.title = `${edition.en} ${edition.name} · ${edition.tagline}`;
  }, [me, edition.key, edition.en, edition.name, edition.tagline]);

  if (!me) {
    return (
      <div className="flex min-h-screen flex-col items-center justify-center gap-4 text-sm text-white/60">
        <Spinner className="size-7" />
        {error && <p>正在连接引擎…（{error}）</p>}
      </div>
    );
  }
  if (edition.key === 'saas' && !me.user) return <SignIn />;
  return <Shell />;
}
