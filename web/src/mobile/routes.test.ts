import { describe, expect, it } from "vitest";

import { isPageState, linkRoute, parsePhoneRoute, readPhoneLink } from "./routes";

const cap = "A".repeat(20) + "z9_-" + "b".repeat(19); // 43 characters of the base64url alphabet

describe("readPhoneLink", () => {
  it.each([
    [`#access=${cap}&route=%2Fmovie%2F12`, { capability: cap, cleanHash: "#/movie/12" }],
    [`#route=%2Fremote&access=${cap}`, { capability: cap, cleanHash: "#/remote" }],
    [`access=${cap}`, { capability: cap, cleanHash: "#/library" }],
    [`#access=${cap}&route=%2Fsettings`, { capability: cap, cleanHash: "#/library" }],
    [`#access=${cap}&route=%2Fmovie%2F012`, { capability: cap, cleanHash: "#/library" }],
  ])("takes %s", (hash, link) => {
    expect(readPhoneLink(hash)).toEqual(link);
  });

  it.each([
    ["42 characters", `#access=${cap.slice(1)}`],
    ["44 characters", `#access=${cap}A`],
    ["a plus sign", `#access=${cap.slice(1)}+`],
    ["an encoded plus", `#access=${cap.slice(1)}%2B`],
    ["a slash", `#access=${cap.slice(1)}/`],
    ["broken percent-encoding", `#access=${cap.slice(2)}%E`],
    ["no access key", "#route=%2Flibrary"],
    ["an empty hash", ""],
  ])("refuses a capability with %s", (_, hash) => {
    expect(readPhoneLink(hash)).toBeNull();
  });

  it("reads the first of two access keys", () => {
    expect(readPhoneLink(`#access=${cap}&access=short`)?.capability).toBe(cap);
    expect(readPhoneLink(`#access=short&access=${cap}`)).toBeNull();
  });
});

describe("routes", () => {
  it.each([
    ["/library", "/library"],
    ["/remote", "/remote"],
    ["/movie/7", "/movie/7"],
    ["/movie/120", "/movie/120"],
    ["/movie/012", "/library"],
    ["/movie/0", "/library"],
    ["/movie/1e3", "/library"],
    ["/movie/", "/library"],
    ["/settings", "/library"],
    ["/remote/x", "/library"],
    [null, "/library"],
  ])("linkRoute(%s) is %s", (route, expected) => {
    expect(linkRoute(route)).toBe(expected);
  });

  it.each([
    ["#/movie/12", { name: "detail", id: 12 }],
    ["#/movie/1e3", { name: "detail", id: 1000 }],
    ["#/movie/012", { name: "detail", id: 12 }],
    ["#/movie/0", { name: "library" }],
    ["#/movie/-3", { name: "library" }],
    ["#/movie/1.5", { name: "library" }],
    ["#/movie/abc", { name: "library" }],
    ["#/movie/", { name: "library" }],
    ["#/movie/ 4", { name: "library" }],
    ["#/movie/9007199254740993", { name: "library" }],
    ["#/remote", { name: "remote" }],
    ["#/settings", { name: "library" }],
    ["#", { name: "library" }],
    ["", { name: "library" }],
  ])("parsePhoneRoute(%s)", (hash, route) => {
    expect(parsePhoneRoute(hash)).toEqual(route);
  });

  it.each([
    [{ movanith: true, depth: 0 }, true],
    [{ movanith: true, depth: 3 }, true],
    [{ movanith: true, depth: 1.5 }, false],
    [{ movanith: true, depth: "1" }, false],
    [{ movanith: "true", depth: 1 }, false],
    [{ depth: 1 }, false],
    [null, false],
    ["state", false],
  ])("isPageState(%j) is %s", (state, own) => {
    expect(isPageState(state)).toBe(own);
  });
});
