// The desktop page's product-analytics hook. This build ships no analytics client and configures
// no project key, ingestion endpoint, environment or release, so the start check fails and the
// hook requests, captures and sends nothing.

export interface AnalyticsConfig {
  product: string;
  mode: string;
  runtime: string;
  projectKey?: string;
  ingestionHost?: string;
  environment?: string;
  release?: string;
}

export const analyticsConfig: AnalyticsConfig = {
  product: "movanith",
  mode: "production",
  runtime: "desktop",
};

/** Whether the configuration would allow the client to start. */
export function analyticsConfigUsable(config: AnalyticsConfig): boolean {
  return (
    /^[a-z][a-z0-9-]*$/.test(config.product) &&
    /^[A-Za-z]+_[A-Za-z0-9]+$/.test(config.projectKey ?? "") &&
    /^https:\/\/[a-z0-9.-]+$/.test(config.ingestionHost ?? "") &&
    config.environment === "production" &&
    /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/.test(config.release ?? "") &&
    config.mode === "production" &&
    (config.runtime === "web" || config.runtime === "desktop")
  );
}

/**
 * Starts the hook and answers its stop. The start returns at once unless the configuration is
 * usable; since no client is bundled, there is then still nothing to load, and the stop has
 * nothing to stop.
 */
export function startAnalytics(config: AnalyticsConfig = analyticsConfig): () => void {
  analyticsConfigUsable(config);
  return () => {};
}
