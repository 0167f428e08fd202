import { cleanup, fireEvent, render, screen } from "@solidjs/testing-library";
import { createRoot, createSignal } from "solid-js";
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { iconSlots } from "../shared/icons";
import { createAction } from "./action";
import { Button, type ButtonProps } from "./button";
import { defineIcons } from "./icons";

beforeAll(() => defineIcons(iconSlots));
beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

function settleAfter(ms: number, fail?: unknown): Promise<void> {
  return new Promise((resolve, reject) => setTimeout(() => (fail ? reject(fail) : resolve()), ms));
}

function renderButton(props: ButtonProps = {}) {
  render(() => <Button {...props}>Rescan</Button>);
  const button = screen.getByRole("button", { name: "Rescan" });
  const announcement = () => button.nextElementSibling as HTMLElement;
  return { button, state: () => button.dataset.state, announcement };
}

describe("action button run", () => {
  it("shows the pending state for 400 ms in all when the action settles after 50 ms", async () => {
    const { button, state, announcement } = renderButton({ onClick: () => settleAfter(50) });
    fireEvent.click(button);
    expect(state()).toBe("pending");
    expect(button.getAttribute("aria-busy")).toBe("true");
    await vi.advanceTimersByTimeAsync(50);
    expect(state()).toBe("pending");
    await vi.advanceTimersByTimeAsync(349);
    expect(state()).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(state()).toBe("success");
    expect(button.hasAttribute("aria-busy")).toBe(false);
    expect(announcement().getAttribute("role")).toBe("status");
    expect(announcement().textContent).toBe("Done");
    await vi.advanceTimersByTimeAsync(1499);
    expect(state()).toBe("success");
    await vi.advanceTimersByTimeAsync(1);
    expect(state()).toBe("idle");
    expect(announcement().textContent).toBe("");
  });

  it("keeps the pending state as long as a slow action runs", async () => {
    const { button, state } = renderButton({ onClick: () => settleAfter(900) });
    fireEvent.click(button);
    await vi.advanceTimersByTimeAsync(899);
    expect(state()).toBe("pending");
    await vi.advanceTimersByTimeAsync(1);
    expect(state()).toBe("success");
  });

  it("runs a double click once and ignores clicks during the success state", async () => {
    const onClick = vi.fn(() => settleAfter(10));
    const { button, state } = renderButton({ onClick });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(400);
    expect(state()).toBe("success");
    fireEvent.click(button);
    await vi.advanceTimersByTimeAsync(1000);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(500);
    expect(state()).toBe("idle");
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(2);
  });

  it("goes straight back to idle with successDuration 0 and announces nothing", async () => {
    const { button, state, announcement } = renderButton({
      onClick: () => settleAfter(10),
      successDuration: 0,
    });
    fireEvent.click(button);
    await vi.advanceTimersByTimeAsync(400);
    expect(state()).toBe("idle");
    expect(announcement().textContent).toBe("");
  });

  it("shows the error state for 500 ms after a failure", async () => {
    const { button, state } = renderButton({ onClick: () => settleAfter(20, new Error("offline")) });
    fireEvent.click(button);
    await vi.advanceTimersByTimeAsync(400);
    expect(state()).toBe("error");
    await vi.advanceTimersByTimeAsync(499);
    expect(state()).toBe("error");
    await vi.advanceTimersByTimeAsync(1);
    expect(state()).toBe("idle");
    // An error state does not lock the button.
    fireEvent.click(button);
    expect(state()).toBe("pending");
  });

  it("announces the success message, else a text success label", async () => {
    const cases: Array<[ButtonProps, string]> = [
      [{ successMessage: "Folder added", successLabel: "Added" }, "Folder added"],
      [{ successLabel: "Copied" }, "Copied"],
      [{}, "Done"],
    ];
    for (const [props, expected] of cases) {
      const { button, announcement } = renderButton({ ...props, onClick: () => settleAfter(1) });
      fireEvent.click(button);
      await vi.advanceTimersByTimeAsync(400);
      expect(announcement().textContent).toBe(expected);
      cleanup();
    }
  });

  it("refuses clicks while disabled or aria-disabled, and stops them with aria-disabled", () => {
    // A natively disabled button gets no click from the browser at all.
    for (const props of [{ disabled: true }, { "aria-disabled": true }] as ButtonProps[]) {
      const onClick = vi.fn(() => settleAfter(10));
      const outer = vi.fn();
      render(() => (
        <div onClick={outer}>
          <Button {...props} onClick={onClick}>
            Go
          </Button>
        </div>
      ));
      const button = screen.getByRole("button", { name: "Go" });
      button.dispatchEvent(new MouseEvent("click", { bubbles: true }));
      expect(onClick).not.toHaveBeenCalled();
      if (props["aria-disabled"]) expect(outer).not.toHaveBeenCalled();
      expect(button.dataset.disabled).toBe("");
      expect(button.dataset.state).toBe("idle");
      cleanup();
    }
  });

  it("returns to idle when the page comes back from the back-forward cache", async () => {
    const { button, state } = renderButton({ onClick: () => settleAfter(5000) });
    fireEvent.click(button);
    expect(state()).toBe("pending");
    window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: true }));
    expect(state()).toBe("idle");
    // The disowned run settles later without touching the button.
    await vi.advanceTimersByTimeAsync(5000);
    expect(state()).toBe("idle");
  });

  it("ignores a pageshow that is not a restore", () => {
    const { button, state } = renderButton({ onClick: () => settleAfter(5000) });
    fireEvent.click(button);
    window.dispatchEvent(new PageTransitionEvent("pageshow", { persisted: false }));
    expect(state()).toBe("pending");
  });

  it("treats a handler without a promise as a plain click", () => {
    const onClick = vi.fn();
    const { button, state } = renderButton({ onClick });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(2);
    expect(state()).toBe("idle");
  });
});

describe("action state", () => {
  it("passes a failure on to the caller after the 400 ms wait", async () => {
    const failure = new Error("Movanith is still offline");
    await createRoot(async (dispose) => {
      const action = createAction(() => undefined);
      const run = action.run(() => Promise.reject(failure));
      expect(run).toBeDefined();
      let settled: unknown;
      run!.catch((error: unknown) => (settled = error));
      await vi.advanceTimersByTimeAsync(399);
      expect(settled).toBeUndefined();
      expect(action.state()).toBe("pending");
      await vi.advanceTimersByTimeAsync(1);
      expect(settled).toBe(failure);
      expect(action.state()).toBe("error");
      dispose();
    });
  });

  it("changes nothing once its owner is gone but still hands the failure on", async () => {
    const failure = new Error("gone");
    let action!: ReturnType<typeof createAction>;
    const dispose = createRoot((dispose) => {
      action = createAction(() => undefined);
      return dispose;
    });
    const run = action.run(() => settleAfter(10, failure))!;
    const outcome = run.then(
      () => "fulfilled",
      (error: unknown) => error,
    );
    dispose();
    await vi.advanceTimersByTimeAsync(400);
    expect(await outcome).toBe(failure);
    expect(action.state()).toBe("pending");
  });
});

describe("controlled status and loading", () => {
  it("falls back to idle by itself after success and after error", async () => {
    const [status, setStatus] = createSignal<ButtonProps["status"]>("success");
    render(() => <Button status={status()}>Save</Button>);
    const button = screen.getByRole("button", { name: "Save" });
    expect(button.dataset.state).toBe("success");
    await vi.advanceTimersByTimeAsync(1500);
    expect(button.dataset.state).toBe("idle");
    setStatus("error");
    expect(button.dataset.state).toBe("error");
    await vi.advanceTimersByTimeAsync(500);
    expect(button.dataset.state).toBe("idle");
    setStatus("pending");
    await vi.advanceTimersByTimeAsync(5000);
    expect(button.dataset.state).toBe("pending");
  });

  it("replaces the action state with the controlled status", async () => {
    const onClick = vi.fn(() => settleAfter(10));
    render(() => (
      <Button status="idle" onClick={onClick}>
        Save
      </Button>
    ));
    const button = screen.getByRole("button", { name: "Save" });
    fireEvent.click(button);
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(2);
    expect(button.dataset.state).toBe("idle");
  });

  it("shows the pending state while loading is set and refuses clicks", () => {
    const onClick = vi.fn();
    render(() => (
      <Button loading onClick={onClick}>
        Check for updates
      </Button>
    ));
    const button = screen.getByRole("button", { name: "Check for updates" });
    expect(button.dataset.state).toBe("pending");
    expect(button.getAttribute("aria-busy")).toBe("true");
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();
  });
});

describe("button options", () => {
  it("marks toggles with aria-pressed only when pressed is given", () => {
    render(() => (
      <>
        <Button pressed>On</Button>
        <Button pressed={false}>Off</Button>
        <Button>Plain</Button>
      </>
    ));
    expect(screen.getByRole("button", { name: "On" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByRole("button", { name: "Off" }).getAttribute("aria-pressed")).toBe("false");
    expect(screen.getByRole("button", { name: "Plain" }).hasAttribute("aria-pressed")).toBe(false);
  });

  it("draws a link without a size and defaults to a primary md button", () => {
    render(() => (
      <>
        <Button variant="link">More</Button>
        <Button>Default</Button>
      </>
    ));
    const link = screen.getByRole("button", { name: "More" });
    expect(link.dataset.size).toBeUndefined();
    const plain = screen.getByRole("button", { name: "Default" });
    expect([plain.dataset.variant, plain.dataset.size, plain.getAttribute("type")]).toEqual([
      "primary",
      "md",
      "button",
    ]);
  });
});
