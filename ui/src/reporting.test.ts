import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installErrorReporting } from "./reporting";
import { FakeBridge, flushPromises } from "./test/fakeBridge";

// One installation for the whole file: the page installs its listeners once.
const target = new EventTarget() as unknown as Window;
installErrorReporting(target);

let errors: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errors = vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

function uncaught(init: ErrorEventInit) {
  target.dispatchEvent(new ErrorEvent("error", init));
}
function rejection(reason: unknown) {
  const e = new Event("unhandledrejection") as Event & { reason: unknown };
  e.reason = reason;
  target.dispatchEvent(e);
}

describe("error reporting", () => {
  it("logs an uncaught error with its file and line", async () => {
    const bridge = new FakeBridge({ answers: { log_frontend_error: null } }).install();
    uncaught({ message: "boom", filename: "http://x/assets/index.js", lineno: 12 });
    await flushPromises();
    const message = "[uncaught] boom @ http://x/assets/index.js:12";
    expect(errors).toHaveBeenCalledWith(message);
    expect(bridge.calls).toEqual([{ cmd: "log_frontend_error", args: { message } }]);
  });

  it("leaves the file empty and keeps line 0", () => {
    const bridge = new FakeBridge({ answers: { log_frontend_error: null } }).install();
    uncaught({ message: "boom", filename: "", lineno: 0 });
    expect(bridge.calls[0].args).toEqual({ message: "[uncaught] boom @ :0" });
  });

  it.each([
    ["x", "[unhandledrejection] x"],
    [new Error("quebrou"), "[unhandledrejection] Error: quebrou"],
    [null, "[unhandledrejection] [object Event]"],
    [undefined, "[unhandledrejection] [object Event]"],
  ])("logs a rejection with reason %j", (reason, message) => {
    const bridge = new FakeBridge({ answers: { log_frontend_error: null } }).install();
    rejection(reason);
    expect(bridge.calls).toEqual([{ cmd: "log_frontend_error", args: { message } }]);
  });

  it("swallows a failing report without a second one", async () => {
    const bridge = new FakeBridge().install();
    bridge.fail("log_frontend_error", "sem pasta de logs");
    rejection("x");
    await flushPromises();
    expect(bridge.calls).toHaveLength(1);
    expect(errors).toHaveBeenCalledTimes(1);
  });

  it("only writes to the console outside the program", () => {
    uncaught({ message: "boom" });
    expect(errors).toHaveBeenCalledWith("[uncaught] boom @ :0");
  });
});
