// The window tests' page: what ran, what the policy refused, and events received by name.
window.externalRan = true;
window.violations = [];
document.addEventListener("securitypolicyviolation", (e) => {
  window.violations.push(e.violatedDirective);
});
try {
  window.evalResult = eval("1 + 1");
} catch (error) {
  window.evalBlocked = true;
}
window.received = {};
window.collect = (event) =>
  window.movanithBridge.listen(event, (e) => {
    (window.received[event] = window.received[event] || []).push(e.payload);
  });
window.clipboardWrite = new Promise((resolve) => {
  document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("copy").addEventListener("click", () => {
      navigator.clipboard.writeText("movanith clipboard \u00e9").then(
        () => resolve("written"),
        (error) => resolve("refused: " + error),
      );
    });
    document.getElementById("status").textContent =
      "bridge " + (window.movanithBridge ? "present" : "absent");
  });
});
