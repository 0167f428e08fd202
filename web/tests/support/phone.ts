// Debian's chromium as a touch phone, for the phone page's browser tests.
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";

/** `executablePath` replaces Debian's chromium, e.g. with a wrapper that runs it in a namespace. */
export function launchChromium(extraArgs: string[] = [], executablePath = "/usr/bin/chromium"): Promise<Browser> {
  return chromium.launch({
    executablePath,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      ...extraArgs,
    ],
  });
}

/** A 390 × 844 touch phone in the given colour scheme. */
export async function phoneContext(
  browser: Browser,
  colorScheme: "light" | "dark",
): Promise<{ context: BrowserContext; page: Page }> {
  const context = await browser.newContext({
    viewport: { width: 390, height: 844 },
    deviceScaleFactor: 2,
    isMobile: true,
    hasTouch: true,
    colorScheme,
    reducedMotion: "reduce",
  });
  // Playwright's 30 s for a wait is shorter than a title's probe and a stream's start take on a
  // loaded machine; each wait still ends, naming its locator.
  context.setDefaultTimeout(60_000);
  return { context, page: await context.newPage() };
}

/** Interactive lines of the accessibility tree that carry no name. */
export async function unnamedControls(page: Page): Promise<string[]> {
  const tree = await page.locator("body").ariaSnapshot();
  const interactive = /^\s*- (button|link|checkbox|switch|combobox|textbox|searchbox|radio|slider)\b(?! ")/;
  return tree.split("\n").filter((line) => interactive.test(line));
}
