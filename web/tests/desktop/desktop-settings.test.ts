// @vitest-environment node
// The settings page's folder notices: a failing folder picker, and places stored without a name.
import { describe, expect, it } from "vitest";

import { library, openSession, Reject, standardAnswers, useDesktopSuite, type Answer } from "./harness";

const suite = useDesktopSuite();

async function openSettings(extra: Record<string, Answer>) {
  const answers = standardAnswers(suite.site.origin, library(1, () => ({ placeId: 1 })), {
    get_config: null,
    is_auto_launch_enabled: false,
    app_version: "0.2.2",
    ...extra,
  });
  suite.session = await openSession(suite.browser, suite.site, { answers });
  await suite.session.page.goto(`${suite.site.origin}/#/settings`);
  await suite.session.page.getByText("Movanith 0.2.2").waitFor();
  return suite.session;
}

describe("settings folders", () => {
  it("says so when the folder picker itself fails", async () => {
    const { page } = await openSettings({
      list_places: [{ id: 1, path: "/srv/media/Films", name: "Films" }],
      "plugin:dialog|open": new Reject("no portal for the file chooser"),
    });
    await page.getByRole("button", { name: "+ Add folder" }).click();
    await page
      .getByRole("alert")
      .filter({ hasText: "That folder couldn't be added. Check its permissions and try again." })
      .waitFor();
    expect(suite.session!.commands()).not.toContain("add_place");
  });

  it("calls a place without a stored name this folder when removing it", async () => {
    let places: unknown[] = [{ id: 1, path: "/srv/media/Films", name: null }];
    const { page } = await openSettings({
      list_places: () => places,
      remove_place: () => void (places = []),
    });
    // The row still shows the last part of its path.
    await page.getByText("Films", { exact: true }).waitFor();
    await page.getByRole("button", { name: "Remove", exact: true }).click();
    const dialog = page.getByRole("dialog", { name: "Remove this folder?" });
    await dialog.getByRole("button", { name: "Remove from Movanith" }).click();
    await page
      .getByRole("status")
      .filter({ hasText: "The folder was removed from Movanith. Files on disk were not changed." })
      .waitFor();
  });
});
