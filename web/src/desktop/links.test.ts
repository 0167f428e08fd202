import { describe, expect, it } from "vitest";

import { buildPhoneLink, eventStreamUrl, linkOrigin } from "./links";
import { parseRoute } from "./route";

const access = "A".repeat(43);
const link = `http://192.168.1.8:6600/#access=${access}`;

describe("parseRoute", () => {
  it.each<[string, object]>([
    ["#/movie/12", { name: "detail", id: 12 }],
    ["#/settings", { name: "settings" }],
    ["#/notices", { name: "notices" }],
    ["#/onboarding", { name: "onboarding" }],
    ["#/library", { name: "library" }],
    ["/settings", { name: "settings" }],
    ["#/settings/x", { name: "library" }],
    ["#/nowhere", { name: "library" }],
    ["#", { name: "library" }],
    ["", { name: "library" }],
    ["##", { name: "library" }],
  ])("%j", (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });

  it.each(["abc", "0", "-3", "1.5", "", "12abc", "9007199254740993", " 4"])(
    "a detail id %j names no title",
    (id) => {
      const route = parseRoute(`#/movie/${id}`);
      expect(route.name).toBe("detail");
      expect(Number.isNaN((route as { id: number }).id)).toBe(true);
    },
  );
});

describe("buildPhoneLink", () => {
  it.each<[string | null | undefined, string | null | undefined, string]>([
    [link, "#/movie/12", "%2Fmovie%2F12"],
    [link, "/movie/12", "%2Fmovie%2F12"],
    [link, "/remote", "%2Fremote"],
    [link, undefined, "%2Flibrary"],
    [link, null, "%2Flibrary"],
    [link, "/movie/012", "%2Flibrary"],
    [link, "/movie/0", "%2Flibrary"],
    [link, "/movie/-1", "%2Flibrary"],
    [link, "/settings", "%2Flibrary"],
  ])("%s with route %j", (base, route, encoded) => {
    expect(buildPhoneLink(base, route)).toBe(
      `http://192.168.1.8:6600/#access=${access}&route=${encoded}`,
    );
  });

  it.each([
    [null],
    [""],
    ["ftp://host/#access=x"],
    ["not a url"],
    ["http://host:6600/"],
    ["http://host:6600/#route=%2Flibrary"],
    ["http://host:6600/#access="],
  ])("answers nothing for %j", (base) => {
    expect(buildPhoneLink(base, "/library")).toBe("");
  });
});

describe("origins", () => {
  it.each([
    ["http://192.168.1.8:6600/#access=x", "http://192.168.1.8:6600"],
    ["https://host/a/b?c#d", "https://host"],
    ["ftp://host/", ""],
    ["", ""],
    [null, ""],
  ])("linkOrigin of %j", (value, origin) => {
    expect(linkOrigin(value)).toBe(origin);
  });

  it.each([
    ["http://127.0.0.1:6600/#desktop=ab%2Bc", "http://127.0.0.1:6600/api/sse?desktop=ab%2Bc"],
    ["http://127.0.0.1:6600/x?y=1#desktop=k&z=2", "http://127.0.0.1:6600/api/sse?desktop=k"],
    ["http://127.0.0.1:6600/#access=k", null],
    ["file:///#desktop=k", null],
    [null, null],
  ])("event stream of %j", (value, url) => {
    expect(eventStreamUrl(value)).toBe(url);
  });
});
