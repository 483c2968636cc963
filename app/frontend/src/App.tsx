export function App() {
  return (
    <main className="app-root" data-testid="app-root">
      <h1 className="app-title">Kivo Daze</h1>
    </main>
  );
}
