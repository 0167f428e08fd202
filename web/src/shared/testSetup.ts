// Before every test file: testing-library's queries that wait get the unit tests' deadline.
import { settles } from "./testWaits";

if (typeof document !== "undefined") {
  const { configure } = await import("@testing-library/dom");
  configure({ asyncUtilTimeout: settles.timeout });
}
