import { act, render, screen, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { barHeight, formatElapsed, nextPeak, OverlayView, stateLabel } from "./OverlayView";
import { uiStore } from "./store";
import { FakeBridge, flushPromises } from "./test/fakeBridge";

let bridge: FakeBridge;

beforeEach(async () => {
  vi.useFakeTimers();
  bridge = new FakeBridge({ label: "overlay" }).install();
  uiStore.setState({ micLevel: 0 });
  render(<OverlayView />);
  await act(flushPromises);
});
afterEach(() => {
  vi.useRealTimers();
});

const show = (state: string, visible = true) =>
  act(async () => {
    bridge.emit("overlay-state", { visible, state });
  });
const tick = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const card = () => screen.queryByTestId("overlay-card");
const timer = () => screen.getByTestId("overlay-timer").textContent;
const heights = () =>
  [...screen.getByTestId("overlay-meter").children].map((b) => (b as HTMLElement).style.height);

describe("pure parts", () => {
  it.each([
    [1, 34],
    [1.7, 34],
    [0.5, 17],
    [0.11, 4],
    [2.5 / 34, 3],
    [0.07, 3],
    [0, 3],
  ])("a value of %d draws %d px", (v, px) => expect(barHeight(v)).toBe(px));

  it("a peak of 1 decays to 3 px at the tenth tick and to 0 at the sixteenth", () => {
    let peak = 1;
    const drawn: number[] = [];
    const values: number[] = [];
    for (let i = 0; i < 16; i++) {
      peak = nextPeak(0, peak);
      values.push(peak);
      drawn.push(barHeight(peak));
    }
    expect(drawn.slice(0, 4)).toEqual([28, 22, 18, 15]);
    expect(values[0]).toBeCloseTo(0.812, 10);
    expect(values[2]).toBeCloseTo(0.53143, 4);
    expect(drawn.indexOf(3)).toBe(9);
    expect(values[14]).toBeGreaterThan(0);
    expect(values[15]).toBe(0);
  });

  it.each([
    [0, "00:00"],
    [7_999, "00:07"],
    [59_999, "00:59"],
    [60_000, "01:00"],
    [65_000, "01:05"],
    [100 * 60_000, "100:00"],
  ])("%d ms reads %s", (ms, text) => expect(formatElapsed(ms)).toBe(text));

  it.each([
    ["listening", "Ouvindo..."],
    ["idle", ""],
    ["foo", "foo"],
    ["constructor", "constructor"],
  ])("the state %s reads %j", (state, text) => expect(stateLabel(state)).toBe(text));
});

describe("the view", () => {
  it("draws nothing until the overlay is visible", async () => {
    expect(card()).toBeNull();
    await show("listening");
    expect(card()).not.toBeNull();
    expect(screen.getByText("Ouvindo...")).toBeTruthy();
  });

  it("counts the listening time and scrolls the meter every 50 ms", async () => {
    await show("listening");
    expect(timer()).toBe("00:00");
    expect(heights()).toHaveLength(40);
    expect(new Set(heights())).toEqual(new Set(["3px"]));
    uiStore.setState({ micLevel: 1 });
    await tick(50);
    expect(heights().at(-1)).toBe("34px");
    uiStore.setState({ micLevel: 0 });
    await tick(50);
    expect(heights().slice(-2)).toEqual(["34px", "28px"]);
    await tick(7_000);
    expect(timer()).toBe("00:07");
  });

  it("a second listening restarts the timer and the peak but not the bars", async () => {
    await show("listening");
    uiStore.setState({ micLevel: 0.5 });
    await tick(3_000);
    uiStore.setState({ micLevel: 0 });
    await show("listening");
    expect(timer()).toBe("00:00");
    await tick(50);
    // Peak restarted at 0: the level of 0 draws the minimum at once.
    expect(heights().at(-1)).toBe("3px");
    expect(heights().at(-2)).toBe("17px");
  });

  it("hides the meter outside listening and shows unknown states as they are", async () => {
    await show("listening");
    await show("transcribing");
    expect(screen.queryByTestId("overlay-meter")).toBeNull();
    expect(screen.getByText("Transcrevendo...")).toBeTruthy();
    await show("foo");
    expect(screen.getByText("foo")).toBeTruthy();
    await show("idle");
    expect(card()).not.toBeNull();
  });

  it("a dictation not saved in the history says so under its Concluído, and only there", async () => {
    const notSaved = "o ditado não foi salvo no histórico: database or disk is full";
    uiStore.setState({ lastTranscription: { text: "olá", durationSecs: 1, inserted: true, historyError: notSaved } });
    await show("done");
    expect(screen.getByText("Concluído")).toBeTruthy();
    expect(screen.getByTestId("overlay-not-saved").textContent).toBe(notSaved);
    await show("listening");
    expect(screen.queryByTestId("overlay-not-saved")).toBeNull();
    uiStore.setState({ lastTranscription: { text: "olá", durationSecs: 1, inserted: true } });
    await show("done");
    expect(screen.queryByTestId("overlay-not-saved")).toBeNull();
  });

  it("stops the timer when hidden and starts it from 00:00 at the next listening", async () => {
    await show("listening");
    await tick(2_000);
    await show("idle", false);
    expect(card()).toBeNull();
    await tick(5_000);
    await show("listening");
    expect(timer()).toBe("00:00");
    await tick(1_000);
    expect(timer()).toBe("00:01");
  });

  it("keeps counting unseen while transcribing", async () => {
    await show("listening");
    await show("transcribing");
    await tick(3_000);
    await show("listening");
    expect(timer()).toBe("00:00");
  });

  it("draws its ticks without rendering the view, hidden or listening", async () => {
    let commits = 0;
    const { container } = render(
      <Profiler id="overlay" onRender={() => commits++}>
        <OverlayView />
      </Profiler>,
    );
    await act(flushPromises);
    const hidden = commits;
    await tick(1_000);
    expect(commits).toBe(hidden);

    await show("listening");
    const listening = commits;
    const view = within(container);
    const drawn = () => [...view.getByTestId("overlay-meter").children].map((b) => (b as HTMLElement).style.height);
    uiStore.setState({ micLevel: 1 });
    await tick(50);
    expect(drawn().at(-1)).toBe("34px");
    uiStore.setState({ micLevel: 0 });
    // The peak's fall has scrolled out.
    await tick(2_500);
    expect(new Set(drawn())).toEqual(new Set(["3px"]));
    expect(view.getByTestId("overlay-timer").textContent).toBe("00:02");
    expect(commits).toBe(listening);
  });
});
