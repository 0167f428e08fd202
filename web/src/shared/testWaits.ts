// The waits of the unit tests: a loaded machine takes far longer than the default second of
// vi.waitFor and testing-library to load a view on demand or to run a chain of answers. A wait
// that runs out still fails with the last assertion's or query's own report.
export const settles = { timeout: 30_000 };
