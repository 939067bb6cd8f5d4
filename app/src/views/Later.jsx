import { Card } from '../components/ui.jsx';

// Stand-in for a view that is not built yet.
export function Later({ title }) {
  return (
    <div className="mx-auto max-w-3xl py-10">
      <h2 className="mb-4 text-2xl font-semibold">{title}</h2>
      <Card className="p-8 text-sm text-white/55">此页面尚在建设中。</Card>
    </div>
  );
}
