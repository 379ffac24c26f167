// The main page against the real browser back end: elements and labels, the exact
// callback of every control, decode failures, server texts as text, and the
// connection notice.
import { after, before, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import {
  Harness,
  accessibility_nodes,
  assert_focus_visible,
  contrast_ratio,
  launch_browser,
  logging_proxy,
  painted_colours,
  record_network,
  record_posts,
  screenshot,
  until,
} from "./support.mjs";

let harness, browser, page, posts, network;

const text_of = (sel) => page.locator(sel).innerText();

before(async () => {
  harness = await Harness.start();
  await harness.set_state({ camera_name: "Basler-1", gain: { current: 12, min: 0, max: 24 } });
  browser = await launch_browser();
  page = await browser.context.newPage();
  posts = record_posts(page);
  network = record_network(page);
  await page.goto(harness.url);
  await until(async () => (await page.title()) === "Basler-1", "the first state event");
});

after(async () => {
  await browser?.close();
  await harness?.stop();
});

beforeEach(() => {
  posts.length = 0;
  harness.callbacks.length = 0;
});

test("shows every element with its label, in order", async () => {
  const text = await page.locator("main").innerText();
  const in_order = [
    "Record FMF",
    "Gain",
    "Auto: Off",
    "Continuous",
    "Once",
    "Off",
    "12 dB",
    "min: 0",
    "max: 24",
    "Exposure Time",
    "Auto: Off",
    "10000 μsec",
    "min: 10",
    "max: 100000",
    "Trigger Mode",
    "On",
    "Off",
    "Object Detection",
    "Enable object detection",
    "Record CSV file",
    "Object detection configuration",
    "on server: True",
    "valid: True",
    "Reset background",
    "Show Live View (0 fps)",
  ];
  let at = 0;
  for (const t of in_order) {
    const i = text.indexOf(t, at);
    assert.ok(i >= 0, `"${t}" after position ${at} in:\n${text}`);
    at = i + t.length;
  }
  assert.ok(!text.includes("not connected"));
  assert.ok(!text.includes("recording to"));

  // Fields by their floating labels, showing the camera's values; the configuration
  // editor starts from the configuration in force.
  const fields = [
    ["Filename template", "movie%Y%m%d_%H%M%S.fmf"],
    ["gain", "12"],
    ["exposure time", "10000"],
    ["Edit object detection configuration", "---\nvalid_region: Everything"],
    ["Current object detection configuration", "---\nvalid_region: Everything"],
  ];
  for (const [label, value] of fields) {
    assert.equal(await page.getByLabel(label, { exact: true }).inputValue(), value, label);
  }
  assert.equal(await page.locator("textarea").count(), 2);
  for (const id of ["edit-config", "current-config"]) assert.equal(await page.locator(`#${id}`).getAttribute("rows"), "5");

  // Switches and radio buttons show the server's state.
  for (const label of ["Record FMF", "Enable object detection", "Record CSV file"]) {
    assert.equal(await page.getByLabel(label).isChecked(), false, label);
  }
  const radios = [
    ["#gain-auto-continuous", "GainAutoGroup", false],
    ["#gain-auto-once", "GainAutoGroup", false],
    ["#gain-auto-off", "GainAutoGroup", true],
    ["#exposure-auto-continuous", "ExposureAutoGroup", false],
    ["#exposure-auto-once", "ExposureAutoGroup", false],
    ["#exposure-auto-off", "ExposureAutoGroup", true],
    ["#trigger-mode-on", "TriggerModeGroup", false],
    ["#trigger-mode-off", "TriggerModeGroup", true],
  ];
  for (const [sel, group, checked] of radios) {
    assert.equal(await page.locator(sel).getAttribute("name"), group, sel);
    assert.equal(await page.locator(sel).isChecked(), checked, sel);
  }
  const bar = page.getByRole("progressbar");
  assert.equal(await bar.getAttribute("aria-valuenow"), "0");
  await screenshot(page, "main-page.png");
});

test("moving through the whole page with Tab sends nothing", async () => {
  await page.evaluate(() => document.activeElement?.blur());
  const visited = [];
  for (let i = 0; i < 50; ++i) {
    await page.keyboard.press("Tab");
    const id = await page.evaluate(() => (document.activeElement === document.body ? "" : document.activeElement?.id ?? ""));
    if (id === "" || visited.includes(id)) break;
    visited.push(id);
  }
  // One stop per radio group (its checked button), every other control once.
  assert.deepEqual(visited, [
    "record-fmf",
    "filename-template",
    "gain-auto-off",
    "gain-field",
    "exposure-auto-off",
    "exposure-field",
    "trigger-mode-off",
    "enable-tracking",
    "record-csv",
    "edit-config",
    "current-config",
    "reset-background",
    "show-live-view",
  ]);
  await page.waitForTimeout(300);
  assert.deepEqual(posts, []);
  assert.deepEqual(harness.callbacks, []);
});

test("a number field sends what is typed once, and refuses what is not a number", async () => {
  const field = page.getByLabel("exposure time", { exact: true });
  const cell = page.locator(".kit-textfield:has(#exposure-field)");
  const label = cell.locator("label");
  const shows_error = async () => ({
    invalid: await field.getAttribute("aria-invalid"),
    helper: (await cell.locator(".kit-textfield__error").count()) ? await cell.locator(".kit-textfield__error").innerText() : null,
    label: await label.evaluate((l) => getComputedStyle(l).color),
  });
  const error_state = { invalid: "true", helper: "not a number", label: "rgb(213, 0, 0)" };
  // The label's colour fades in: wait for it to settle.
  const error_shown = () => until(async () => JSON.stringify(await shows_error()) === JSON.stringify(error_state), "the error state");

  // Letters: nothing is sent, the field says why, and leaving it refills it.
  await field.fill("");
  await field.pressSequentially("1e3x");
  assert.equal(await field.inputValue(), "1e3x", "what is typed stays as typed");
  await error_shown();
  await page.keyboard.press("Backspace");
  assert.equal((await shows_error()).invalid, null, "corrected: no error");
  await page.keyboard.type("y");
  await error_shown();
  assert.equal(await field.getAttribute("aria-describedby"), "exposure-field-error");
  await field.blur();
  await page.waitForTimeout(300);
  assert.deepEqual(posts, []);
  assert.equal(await field.inputValue(), "10000", "refilled from the state");
  assert.equal((await shows_error()).helper, null);

  // A number: sent once, on leaving; entering and leaving again sends nothing more.
  await field.fill("250");
  await page.waitForTimeout(200);
  assert.deepEqual(posts, [], "nothing while typing");
  await field.blur();
  await until(() => posts.length === 1, "the callback");
  await field.focus();
  await field.blur();
  await page.waitForTimeout(300);
  assert.deepEqual(
    posts.map((p) => p.body),
    ['{"name":"to_camera","args":{"SetExposureTime":250}}'],
  );
  await harness.set_state({ exposure_time: { current: 250 } });
  await until(async () => (await page.locator("main").innerText()).includes("250 μsec"), "the new exposure");
});

test("the number fields and the configuration editor follow the state until typed in", async () => {
  const gain = page.getByLabel("gain", { exact: true });
  const editor = page.getByLabel("Edit object detection configuration");
  await harness.set_state({ gain: { current: 5 }, actual_exp_config_yaml: "---\nvalid_region: Everything\n# one" });
  await until(async () => (await gain.inputValue()) === "5", "the gain to follow");
  await until(async () => (await editor.inputValue()) === "---\nvalid_region: Everything\n# one", "the editor to follow");

  // Entered but not typed in: still follows.
  await gain.focus();
  await harness.set_state({ gain: { current: 6 } });
  await until(async () => (await gain.inputValue()) === "6", "the focused gain field to follow");
  // Typed in: kept until left.
  await page.keyboard.press("End");
  await page.keyboard.type(".5");
  await harness.set_state({ gain: { current: 7 } });
  await until(async () => (await page.locator("main").innerText()).includes("7 dB"), "the new gain");
  assert.equal(await gain.inputValue(), "6.5");
  await gain.blur();
  await until(() => posts.length === 1, "the callback");
  assert.equal(posts[0].body, '{"name":"to_camera","args":{"SetGain":6.5}}');
  await harness.set_state({ gain: { current: 6.5 }, actual_exp_config_yaml: "---\nvalid_region: Everything" });
  await until(async () => (await gain.inputValue()) === "6.5" && (await editor.inputValue()) === "---\nvalid_region: Everything", "both to follow");
  await harness.set_state({ gain: { current: 12 } });
  await until(async () => (await gain.inputValue()) === "12", "the gain to follow again");
});

test("switches and radio buttons follow the server, not the click", async () => {
  await harness.set_state({ is_recording: true, recording_filename: "movie1.fmf", gain_auto: "Once", trigger_mode: "On" });
  await until(() => page.getByLabel("Record FMF").isChecked(), "the switch to turn on");
  assert.equal(await page.getByRole("progressbar").getAttribute("aria-valuenow"), null, "the bar runs without end");
  assert.ok((await page.locator("main").innerText()).includes("recording to movie1.fmf"));
  assert.equal(await text_of(".kit-grid .kit-cell:nth-child(1) > div:nth-child(2)"), "Auto: Once");
  assert.equal(await page.locator("#gain-auto-once").isChecked(), true);
  assert.equal(await page.locator("#trigger-mode-on").isChecked(), true);

  // A click posts the command but the page shows what the server says.
  await page.getByLabel("Record FMF").click();
  await until(() => posts.length === 1, "the callback");
  assert.equal(posts[0].body, '{"name":"to_camera","args":{"SetIsRecording":false}}');
  assert.equal(await page.getByLabel("Record FMF").isChecked(), true);
  await page.locator("#gain-auto-continuous").click();
  await until(() => posts.length === 2, "the callback");
  assert.equal(await page.locator("#gain-auto-continuous").isChecked(), false);
  assert.equal(await page.locator("#gain-auto-once").isChecked(), true);

  await harness.set_state({ is_recording: false, recording_filename: null, gain_auto: "Off", trigger_mode: "Off" });
  await until(async () => !(await page.getByLabel("Record FMF").isChecked()), "the switch to turn off");
});

test("every control posts its callback with the exact body", async () => {
  const blur = (label) => page.getByLabel(label, { exact: true }).blur();
  const cases = [
    ["Record FMF switch", () => page.getByLabel("Record FMF").click(), '{"name":"to_camera","args":{"SetIsRecording":true}}'],
    ["gain Continuous", () => page.locator("#gain-auto-continuous").click(), '{"name":"to_camera","args":{"SetGainAuto":"Continuous"}}'],
    ["gain Once", () => page.locator("#gain-auto-once").click(), '{"name":"to_camera","args":{"SetGainAuto":"Once"}}'],
    ["exposure Continuous", () => page.locator("#exposure-auto-continuous").click(), '{"name":"to_camera","args":{"SetExposureAuto":"Continuous"}}'],
    ["exposure Once", () => page.locator("#exposure-auto-once").click(), '{"name":"to_camera","args":{"SetExposureAuto":"Once"}}'],
    ["trigger On", () => page.locator("#trigger-mode-on").click(), '{"name":"to_camera","args":{"SetTriggerMode":"On"}}'],
    [
      "gain field with 3",
      async () => {
        await page.getByLabel("gain", { exact: true }).fill("3");
        await blur("gain");
      },
      '{"name":"to_camera","args":{"SetGain":3}}',
    ],
    [
      "exposure field with 2.5",
      async () => {
        await page.getByLabel("exposure time", { exact: true }).fill("2.5");
        await blur("exposure time");
      },
      '{"name":"to_camera","args":{"SetExposureTime":2.5}}',
    ],
    [
      "file-name template",
      async () => {
        await page.getByLabel("Filename template").fill('a "b"\\%Y.fmf');
        await blur("Filename template");
      },
      '{"name":"to_camera","args":{"SetFormatStr":"a \\"b\\"\\\\%Y.fmf"}}',
    ],
    ["object detection switch", () => page.getByLabel("Enable object detection").click(), '{"name":"to_camera","args":{"CamArgSetIsTracking":true}}'],
    ["CSV switch", () => page.getByLabel("Record CSV file").click(), '{"name":"to_camera","args":{"SetIsSavingTracking":true}}'],
    [
      "configuration editor",
      async () => {
        await page.getByLabel("Edit object detection configuration").fill("---\nvalid_region: Everything\n");
        await blur("Edit object detection configuration");
      },
      '{"name":"to_camera","args":{"CamArgSetExpConfig":"---\\nvalid_region: Everything\\n"}}',
    ],
    ["Reset background", () => page.getByRole("button", { name: "Reset background" }).click(), '{"name":"reset_background","args":null}'],
  ];
  for (const [what, act, body] of cases) {
    posts.length = 0;
    harness.callbacks.length = 0;
    await act();
    await until(() => harness.callbacks.length === 1, `the callback of ${what}`);
    assert.equal(posts.length, 1, what);
    assert.equal(posts[0].body, body, what);
    assert.equal(posts[0].type, "application/json", what);
    const sent = JSON.parse(body);
    assert.equal(harness.callbacks[0].name, sent.name, what);
    assert.deepEqual(harness.callbacks[0].args, sent.args, what);
  }
  // The trigger's Off button, once the server says On.
  await harness.set_state({ trigger_mode: "On" });
  await until(() => page.locator("#trigger-mode-on").isChecked(), "trigger On");
  posts.length = 0;
  await page.locator("#trigger-mode-off").click();
  await until(() => posts.length === 1, "the callback");
  assert.equal(posts[0].body, '{"name":"to_camera","args":{"SetTriggerMode":"Off"}}');
  await harness.set_state({ trigger_mode: "Off" });
});

test("the configuration texts compare the edit with what the server holds", async () => {
  const edit = "---\nvalid_region: Everything\nbad: [";
  await page.getByLabel("Edit object detection configuration").fill(edit);
  await page.getByLabel("Edit object detection configuration").blur();
  await harness.set_state({ last_set_exp_config: { buf: edit, error_message: "did not parse" } });
  await until(async () => (await text_of(".config-valid")) === "valid: False", "valid: False");
  assert.equal(await text_of(".on-server"), "on server: True");
  await page.getByLabel("Edit object detection configuration").fill("something else");
  assert.equal(await text_of(".on-server"), "on server: False");
  await harness.set_state({ last_set_exp_config: { buf: "something else", error_message: null } });
  await until(async () => (await text_of(".config-valid")) === "valid: True", "valid: True");
  assert.equal(await text_of(".on-server"), "on server: True");
});

test("the file-name template follows the server, but not while the user types in it", async () => {
  const field = page.getByLabel("Filename template");
  await harness.set_state({ format_str: "one%Y.fmf" });
  await until(async () => (await field.inputValue()) === "one%Y.fmf", "the new template");

  await field.fill("typed%Y.fmf");
  await harness.set_state({ format_str: "two%Y.fmf" });
  await until(async () => (await page.getByRole("button", { name: /Show Live View/ }).count()) === 1);
  await page.waitForTimeout(200);
  assert.equal(await field.inputValue(), "typed%Y.fmf");
  posts.length = 0;
  await field.blur();
  await until(() => posts.length === 1, "the callback");
  assert.equal(posts[0].body, '{"name":"to_camera","args":{"SetFormatStr":"typed%Y.fmf"}}');

  // Another state with the same template leaves an edit alone.
  await field.fill("edited");
  await field.blur();
  await harness.set_state({ gain: { current: 13 } });
  await until(async () => (await page.locator("main").innerText()).includes("13 dB"), "the new gain");
  assert.equal(await field.inputValue(), "edited");
  await harness.set_state({ gain: { current: 12 } });
});

test("texts from the server are shown as text, never as markup", async () => {
  const name = '<img id="injected" src="x">';
  await harness.set_state({ camera_name: name, recording_filename: "<b>bold</b>", actual_exp_config_yaml: "</textarea><i>x</i>" });
  await until(async () => (await page.title()) === name, "the title");
  assert.ok((await page.locator("main").innerText()).includes("recording to <b>bold</b>"));
  assert.equal(await page.getByLabel("Current object detection configuration").inputValue(), "</textarea><i>x</i>");
  assert.equal(await page.locator("#injected, main b, main i").count(), 0);
  await harness.set_state({ camera_name: "Basler-1", recording_filename: null, actual_exp_config_yaml: "---\nvalid_region: Everything" });
});

test("a state that does not decode shows the decoder's text and keeps the last state", async () => {
  await harness.set_state({ measured_fps: 29.97 });
  const button = page.getByRole("button", { name: /Show Live View/ });
  await until(async () => (await button.innerText()).includes("29.97 fps"), "the measured rate");
  await harness.set_state({ measured_fps: null, gain: { current: 7 } });
  await until(async () => (await text_of(".fail-msg")) !== "", "the failure text");
  const fail = await text_of(".fail-msg");
  assert.match(fail, /json\.frontdesk\.measured_fps/);
  assert.match(fail, /Expecting a FLOAT$/);
  const main = await page.locator("main").innerText();
  assert.ok(main.includes("12 dB") && !main.includes("7 dB"), "the state stays as it was");
  assert.ok((await button.innerText()).includes("29.97 fps"));

  // The text stays after a good state until the next failure replaces it.
  await harness.set_state({ measured_fps: 30 });
  await until(async () => (await button.innerText()).includes("(30 fps)"), "the next state");
  assert.equal(await text_of(".fail-msg"), fail);
  await harness.set_state({ gain: { current: 12 }, measured_fps: 0 });
});

test("roles and names in Chromium's accessibility tree", async () => {
  const nodes = await accessibility_nodes(page);
  const named = (role, name) => nodes.filter((n) => n.role === role && n.name === name).length;
  const cases = [
    ["radiogroup", "Gain"],
    ["radiogroup", "Exposure Time"],
    ["radiogroup", "Trigger Mode"],
    ["progressbar", "Recording"],
    ["switch", "Record FMF"],
    ["textbox", "Filename template"],
    ["textbox", "gain"],
    ["textbox", "exposure time"],
    ["textbox", "Edit object detection configuration"],
    ["button", "Reset background"],
  ];
  for (const [role, name] of cases) assert.equal(named(role, name), 1, `${role} "${name}"`);
  // The connection notice is a live region even while it is empty, so that its text
  // is announced when it appears.
  const status = nodes.filter((n) => n.role === "status");
  assert.equal(status.length, 1);
  assert.equal(status[0].live, "polite");
});

test("keyboard focus is visible on every control", async () => {
  const helper = await browser.context.newPage();
  try {
    const checked = (await assert_focus_visible(page, helper)).map((c) => c.id);
    for (const id of ["record-fmf", "gain-auto-once", "gain-field", "edit-config", "reset-background", "show-live-view"]) {
      assert.ok(checked.includes(id), `${id} in ${checked}`);
    }
  } finally {
    await helper.close();
  }
  await page.waitForTimeout(300);
  assert.deepEqual(posts, [], "focusing sends nothing");
});

test("labels of empty fields and switch tracks contrast with what is behind them", async () => {
  await harness.set_state({ format_str: "" });
  await until(async () => (await page.getByLabel("Filename template").inputValue()) === "", "an empty field");
  const cases = [
    // [what, element, painted property, WCAG AA minimum]
    ["label of an empty field", ".kit-textfield:has(#filename-template) label", "color", 4.5],
    ["label of a filled field", ".kit-textfield:has(#gain-field) label", "color", 4.5],
    ["label of a field on the card", ".kit-textfield:has(#edit-config) label", "color", 4.5],
    ["track of a switch that is off", "label[for=record-csv] .kit-switch__track", "background-color", 3],
    ["notice \"not connected\"", ".connection-status", "color", 4.5],
  ];
  for (const [what, selector, property, min] of cases) {
    const { fg, bg } = await painted_colours(page, selector, property);
    const ratio = contrast_ratio(fg, bg);
    assert.ok(ratio >= min, `${what}: ${ratio.toFixed(2)}:1 (${fg} on ${bg})`);
  }
  await harness.set_state({ format_str: "movie%Y%m%d_%H%M%S.fmf" });
});

test("every callback request completes and nothing is missing", async () => {
  // The requests of all tests so far: callbacks read to the end, no failed or aborted
  // request, no error answer (the page asks for no icon).
  assert.ok(network.callbacks > 10, `callbacks made: ${network.callbacks}`);
  await until(() => network.callbacks_finished === network.callbacks, "every callback to complete");
  assert.deepEqual(network.failed, []);
  assert.deepEqual(network.error_status, []);
});

test("loading the page asks for nothing that is not served", async () => {
  // Through a proxy, because the browser's own request for an icon does not show in
  // the page's network events.
  const proxy = await logging_proxy(harness.url);
  const fresh = await browser.context.newPage();
  try {
    await fresh.goto(proxy.url);
    await until(async () => (await fresh.title()) === "Basler-1", "the first state event");
    await fresh.waitForTimeout(1000);
    const paths = proxy.log.map((e) => e.path);
    assert.ok(paths.includes("/orvale-events"), paths.join(" "));
    assert.deepEqual(proxy.log.filter((e) => e.path === "/favicon.ico" || (e.status ?? 0) >= 400), []);
  } finally {
    await fresh.close();
    await proxy.close();
  }
});

test("without event-source support the page shows only a notice", async () => {
  const bare = await browser.context.newPage();
  await bare.addInitScript(() => {
    delete window.EventSource;
  });
  await bare.goto(harness.url);
  await until(() => bare.locator("h4").count(), "the notice");
  assert.equal(await bare.locator("#root h4").innerText(), "EventSource not supported in this browser");
  assert.equal(await bare.locator("#root a").count(), 2);
  assert.equal(await bare.locator("main, input, button").count(), 0);
  assert.equal(await bare.title(), "Orvale");
  await bare.close();
});

test("shows \"not connected\" while the event stream is down", async () => {
  const status = () => text_of(".connection-status");
  assert.equal(await status(), "");
  const port = harness.port;
  await harness.kill();
  await until(async () => (await status()) === "not connected", "not connected");
  harness = await Harness.start({ port });
  await harness.set_state({ camera_name: "Back-Again" });
  // The browser reconnects by itself (after about 3 s) and gets the new state.
  await until(async () => (await status()) === "" && (await page.title()) === "Back-Again", "the reconnection");
});
